#pragma once
// DuckSkin: one look of the menu-bar duck (identifier, name, colours, template flag and optional
// colour and shape overrides), and the lookup of the built-in skins.
//
// This header (with the catalogue in DuckPack.h) stays free of Qt and of any library so that the
// preferences store in engine/ can name the Classic skin and look the chosen skin up. Colours are plain sRGB values; a custom shape is a plain list of path elements
// in design units that the drawing code turns into its own path type.
//
// Guarantees: the built-in skins are constants; each accessor returns a copy of the one value.
// byId() never fails: an unknown identifier gives the Classic skin, so a removed or misspelt stored
// identifier still draws a duck. Two skins are equal when their identifiers are equal, whatever their
// colours. Thread safety: values are immutable; any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct SkinColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    friend bool operator==(const SkinColor&, const SkinColor&) = default;
};

// A shape in design units: move, line, quadratic and cubic curve, close. Points of a curve are the
// control points followed by the end point, as path builders take them.
struct SkinPath {
    enum class Op { moveTo, lineTo, quadTo, curveTo, close };
    struct Element {
        Op op;
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0;
    };
    std::vector<Element> elements;

    SkinPath& moveTo(double x, double y) { return add({Op::moveTo, x, y}); }
    SkinPath& lineTo(double x, double y) { return add({Op::lineTo, x, y}); }
    SkinPath& quadTo(double cx, double cy, double x, double y) { return add({Op::quadTo, cx, cy, x, y}); }
    SkinPath& curveTo(double c1x, double c1y, double c2x, double c2y, double x, double y) {
        return add({Op::curveTo, c1x, c1y, c2x, c2y, x, y});
    }
    SkinPath& close() { return add({Op::close}); }

private:
    SkinPath& add(Element e) {
        elements.push_back(e);
        return *this;
    }
};

struct DuckSkin {
    std::string id;           // stored in the preferences store as the chosen skin
    std::string displayName;  // shown to the user
    SkinColor body;           // body fill; in a template skin the whole silhouette
    SkinColor beak;           // beak and ball feet
    SkinColor outline;        // ink: pupils, closed and blinking eyes, the Z rim, a custom shape's stroke
    bool isTemplate = false;  // images are tinted by the menu bar, only their alpha counts
    std::optional<SkinColor> darkBody, darkBeak, darkOutline;  // while the menu bar is dark
    std::optional<SkinColor> offBody, offBeak, offOutline;     // in the idle image; win over dark
    std::optional<SkinPath> customOnPath;   // drawn instead of the duck in the active image
    std::optional<SkinPath> customOffPath;  // drawn instead of the duck in the idle image
    bool isWorkInProgress = false;          // no operation consults it

    // Memberwise; every field from isTemplate on may be left out.
    DuckSkin(std::string id, std::string displayName, SkinColor body, SkinColor beak, SkinColor outline,
             bool isTemplate = false, std::optional<SkinColor> darkBody = {}, std::optional<SkinColor> darkBeak = {},
             std::optional<SkinColor> darkOutline = {}, std::optional<SkinColor> offBody = {},
             std::optional<SkinColor> offBeak = {}, std::optional<SkinColor> offOutline = {},
             std::optional<SkinPath> customOnPath = {}, std::optional<SkinPath> customOffPath = {},
             bool isWorkInProgress = false)
        : id(std::move(id)),
          displayName(std::move(displayName)),
          body(body),
          beak(beak),
          outline(outline),
          isTemplate(isTemplate),
          darkBody(darkBody),
          darkBeak(darkBeak),
          darkOutline(darkOutline),
          offBody(offBody),
          offBeak(offBeak),
          offOutline(offOutline),
          customOnPath(std::move(customOnPath)),
          customOffPath(std::move(customOffPath)),
          isWorkInProgress(isWorkInProgress) {}

    friend bool operator==(const DuckSkin& a, const DuckSkin& b) { return a.id == b.id; }

    static DuckSkin classic() {
        return {"classic", "Classic", {1, 1, 1}, {1, 0.61, 0.24}, {0.1, 0.1, 0.1}};
    }
    static DuckSkin rubber() {
        return {"rubber", "Rubber", {1, 0.84, 0.2}, {1, 0.55, 0.1}, {0.1, 0.1, 0.1}};
    }
    static DuckSkin charcoal() {
        return {"charcoal", "Charcoal", {0.16, 0.16, 0.18}, {1, 0.61, 0.24}, {0.45, 0.45, 0.48}};
    }
    // The system tints a template image, so only its shape matters; white keeps it fully opaque.
    static DuckSkin mono() { return {"mono", "Mono", {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, true}; }

    // Defined with the pack catalogue (duck/DuckPack.h, included below).
    // Every pack's skins, pack after pack, each in its pack's order.
    static std::vector<DuckSkin> all();
    // The first skin of all() with exactly this identifier, else classic().
    static DuckSkin byId(const std::string& id);
};

// The catalogue needs the complete DuckSkin, and whoever looks a skin up needs the catalogue.
#include "duck/DuckPack.h"
