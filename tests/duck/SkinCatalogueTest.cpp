// The skin and pack catalogue and the lookup of the chosen skin.

#include "duck/DuckPack.h"
#include "tests/duck/support/DuckTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Pins the built-in skins and packs value by value, then follows a stored id through the lookup to
// the skin it selects. Lists of skins are compared through their ids in order, which is also all
// that skin equality looks at, so colours and names need checks of their own. Only the last test
// goes through stored settings, using a store object that lives as long as that test.
std::vector<std::string> ids(const std::vector<DuckSkin>& skins) {
    std::vector<std::string> out;
    for (const auto& s : skins) out.push_back(s.id);
    return out;
}

TEST(SkinCatalogue, BuiltInSkinsAndTheirOrder) {
    EXPECT_EQ(ids(DuckSkin::all()), (std::vector<std::string>{"classic", "rubber", "charcoal", "mono"}));
    EXPECT_EQ(ids(DuckPack::starter().skins), ids(DuckSkin::all()));
    for (const DuckSkin& s : DuckSkin::all()) {
        EXPECT_EQ(s.isTemplate, s.id == "mono") << s.id;
        // One optional field being set is enough to fail this; the message names the skin but not
        // the field.
        EXPECT_FALSE(s.darkBody || s.offBody || s.customOnPath || s.customOffPath || s.isWorkInProgress) << s.id;
    }
    const DuckSkin rubber = DuckSkin::rubber();
    EXPECT_EQ(rubber.displayName, "Rubber");
    EXPECT_EQ(rubber.body, (SkinColor{1, 0.84, 0.2}));
    EXPECT_EQ(DuckSkin::charcoal().outline, (SkinColor{0.45, 0.45, 0.48}));
}

TEST(SkinCatalogue, LookupByIdIsExactWithClassicFallback) {
    struct Case {
        const char* id;
        const char* expected;
    } cases[] = {{"rubber", "rubber"}, {"mono", "mono"}, {"Rubber", "classic"}, {"", "classic"}, {"gold", "classic"}};
    for (const auto& c : cases) EXPECT_EQ(DuckSkin::byId(c.id).id, c.expected) << "id \"" << c.id << "\"";
}

TEST(SkinCatalogue, EqualityComparesIdsOnly) {
    DuckSkin recoloured = DuckSkin::classic();
    recoloured.body = {0, 0, 1};
    recoloured.displayName = "Blue";
    EXPECT_EQ(recoloured, DuckSkin::classic());
    EXPECT_FALSE(DuckSkin::rubber() == DuckSkin::classic());

    DuckPack pack = DuckPack::starter();
    // Slot 0 must hold classic: the replacement has the same id, so the id sequence is unchanged
    // despite the blue body.
    pack.skins[0] = recoloured;
    EXPECT_EQ(pack, DuckPack::starter()) << "pack equality compares skins by id";
    pack.blurb = "Other words.";
    EXPECT_FALSE(pack == DuckPack::starter());
}

TEST(SkinCatalogue, Packs) {
    ASSERT_EQ(DuckPack::all().size(), 1u);
    auto starter = DuckPack::byId("starter");
    // Stops the test here on an empty result, before the dereferences below.
    ASSERT_TRUE(starter);
    EXPECT_EQ(starter->displayName, "Starter");
    EXPECT_EQ(starter->blurb, "The four Ducks that ship with the app.");
    EXPECT_EQ(starter->category, SkinCategory::duck);
    // Pack lookup is exact too, but a miss gives an empty result, not a fallback as with skins.
    EXPECT_FALSE(DuckPack::byId("Starter"));
}

TEST(SkinCatalogue, Categories) {
    EXPECT_EQ(SkinCategories::allCases(), (std::vector<SkinCategory>{SkinCategory::duck, SkinCategory::other}));
    EXPECT_EQ(SkinCategories::displayName(SkinCategory::other), "Other");
    EXPECT_EQ(SkinCategories::fromRawValue("Duck"), SkinCategory::duck);
    EXPECT_EQ(SkinCategories::fromRawValue("Other"), SkinCategory::other);
    EXPECT_FALSE(SkinCategories::fromRawValue("duck"));
}

TEST(SkinCatalogue, CurrentSkinFollowsTheStore) {
    ducktest::SkinStore store;
    EXPECT_EQ(Settings::currentSkin().id, "classic") << "nothing stored";
    store.choose("rubber");
    EXPECT_EQ(Settings::currentSkin().id, "rubber");
    // Matches no id, so the result drops to classic and does not stay on the rubber found just
    // before.
    store.choose("RUBBER");
    EXPECT_EQ(Settings::currentSkin().id, "classic");
    EXPECT_EQ(Settings::skinId(), "RUBBER") << "the lookup never rewrites the store";
}

}  // namespace
