#pragma once
// DuckPack: a named group of skins, and the fixed catalogue of packs. SkinCategory: the kind of a
// pack. Header-only and Qt-free, like DuckSkin, whose lookups are defined here.
//
// Guarantees: the catalogue is built once per process (thread-safe one-time initialisation of
// function-local statics) and never changes. Lookups match identifiers exactly (case-sensitive):
// DuckPack::byId gives nullopt for an unknown identifier, DuckSkin::byId the Classic skin.
// Thread safety: any thread.

#include "duck/DuckSkin.h"

#include <optional>
#include <string>
#include <vector>

enum class SkinCategory { duck, other };

namespace SkinCategories {

// In declaration order.
inline const std::vector<SkinCategory>& allCases() {
    static const std::vector<SkinCategory> cases{SkinCategory::duck, SkinCategory::other};
    return cases;
}
inline std::string rawValue(SkinCategory category) { return category == SkinCategory::duck ? "Duck" : "Other"; }
// The display name is the raw value.
inline std::string displayName(SkinCategory category) { return rawValue(category); }
// Exactly "Duck" or "Other"; anything else (also "duck") is nullopt.
inline std::optional<SkinCategory> fromRawValue(const std::string& raw) {
    for (SkinCategory c : allCases())
        if (rawValue(c) == raw) return c;
    return std::nullopt;
}

}  // namespace SkinCategories

struct DuckPack {
    std::string id;
    std::string displayName;
    std::string blurb;  // one sentence shown with the pack
    std::vector<DuckSkin> skins;
    SkinCategory category = SkinCategory::duck;

    // Skins compare by identifier, so two packs are equal when their skin identifiers match in order.
    friend bool operator==(const DuckPack&, const DuckPack&) = default;

    static const DuckPack& starter() {
        static const DuckPack pack{"starter", "Starter", "The four Ducks that ship with the app.",
                                   {DuckSkin::classic(), DuckSkin::rubber(), DuckSkin::charcoal(), DuckSkin::mono()},
                                   SkinCategory::duck};
        return pack;
    }
    static const std::vector<DuckPack>& all() {
        static const std::vector<DuckPack> packs{starter()};
        return packs;
    }
    static std::optional<DuckPack> byId(const std::string& id) {
        for (const DuckPack& p : all())
            if (p.id == id) return p;
        return std::nullopt;
    }
};

inline std::vector<DuckSkin> DuckSkin::all() {
    std::vector<DuckSkin> skins;
    for (const DuckPack& p : DuckPack::all()) skins.insert(skins.end(), p.skins.begin(), p.skins.end());
    return skins;
}

// A linear search in catalogue order: should a later pack repeat an identifier, the earlier wins.
inline DuckSkin DuckSkin::byId(const std::string& id) {
    for (const DuckPack& p : DuckPack::all())
        for (const DuckSkin& s : p.skins)
            if (s.id == id) return s;
    return classic();
}
