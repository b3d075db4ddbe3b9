// The built-in display queries on the simulated Mac: the panel, its current mode, the mode table the
// virtual display is given, and whether a real external screen is attached.

#include "tests/app/support/ScreenFixture.h"

#include <cstdint>

namespace {

using platform::Json;
using Mode = VirtualDisplay::Mode;

class DisplayQueriesTest : public apptest::ScreenTest {};

Json mode(std::int64_t w, std::int64_t h, std::int64_t pw, std::int64_t ph, double hz, bool usable = true) {
    return Json{{"width", w}, {"height", h}, {"pixelWidth", pw}, {"pixelHeight", ph}, {"refreshRate", hz},
                {"usable", usable}};
}

// One entry per point size and whole refresh rate, the most pixels winning, sorted; no table at all
// when nothing qualifies.
TEST_F(DisplayQueriesTest, ModeTableTable) {
    struct Case {
        const char* name;
        std::vector<Json> modes;  // empty: the panel's own list
        std::optional<std::vector<Mode>> table;
    } cases[] = {
        {"the panel's list: duplicates and the native size left out, 0 Hz read as 60, sorted",
         {},
         std::vector<Mode>{{2294, 1490, 1147, 745, 60.0},
                           {2704, 1756, 1352, 878, 120.0},
                           {3024, 1964, 1512, 982, 60.0},
                           {3024, 1964, 1512, 982, 120.0},
                           {3600, 2338, 1800, 1169, 120.0}}},
        {"the wider of a pair wins whichever comes first",
         {mode(1440, 900, 1440, 900, 60), mode(1440, 900, 2880, 1800, 60), mode(1280, 800, 2560, 1600, 60),
          mode(1280, 800, 1280, 800, 60)},
         std::vector<Mode>{{2560, 1600, 1280, 800, 60.0}, {2880, 1800, 1440, 900, 60.0}}},
        {"of equal widths the first stays", {mode(1440, 900, 2880, 1800, 60), mode(1440, 900, 2880, 1700, 60)},
         std::vector<Mode>{{2880, 1800, 1440, 900, 60.0}}},
        {"59.94 and 60 Hz are two entries, 60 and 60.4 Hz one",
         {mode(1440, 900, 2880, 1800, 60.0), mode(1440, 900, 2880, 1800, 59.94), mode(1440, 900, 2880, 1800, 60.4)},
         std::vector<Mode>{{2880, 1800, 1440, 900, 59.94}, {2880, 1800, 1440, 900, 60.0}}},
        {"a rate not above 0 reads 60", {mode(1440, 900, 2880, 1800, -1), mode(1280, 800, 2560, 1600, 0)},
         std::vector<Mode>{{2560, 1600, 1280, 800, 60.0}, {2880, 1800, 1440, 900, 60.0}}},
        {"sizes no display can have are left out",
         {mode(1440, 900, std::int64_t{1} << 40, 1800, 60), mode(0, 900, 2880, 1800, 60),
          mode(-1440, 900, 2880, 1800, 60), mode(1280, 800, 2560, 1600, 60)},
         std::vector<Mode>{{2560, 1600, 1280, 800, 60.0}}},
        {"nothing usable for the desktop: no table", {mode(1440, 900, 2880, 1800, 60, false)}, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        freshMac();
        if (!k.modes.empty()) editDisplays([&](Json& d) { d["builtin"]["modes"] = k.modes; });
        EXPECT_EQ(c().builtinModeTable(), k.table);
    }
}

TEST_F(DisplayQueriesTest, TheBuiltInPanelAndItsCurrentMode) {
    EXPECT_EQ(c().builtinDisplayID(), sim::DisplayServer::kBuiltinID);
    EXPECT_TRUE(c().hasBuiltinDisplayOnline());
    EXPECT_EQ(c().builtinNativeMode(), kPanel);

    setPanelMode(4);  // 1147 x 745 without a refresh rate
    EXPECT_EQ(c().builtinNativeMode(), (Mode{2294, 1490, 1147, 745, 60.0}));

    // A current mode of sizes no display can have is no mode.
    editDisplays([](Json& d) {
        d["builtin"]["modes"][4]["pixelHeight"] = std::int64_t{1} << 33;
    });
    EXPECT_FALSE(c().builtinNativeMode());
    EXPECT_TRUE(c().hasBuiltinDisplayOnline());

    // Inactive (and so offline under a shut lid): no panel, no mode, no table.
    for (const std::vector<std::string>& away : {std::vector<std::string>{"displays", "builtin", "inactive"},
                                                 std::vector<std::string>{"lid", "closed"}}) {
        freshMac();
        simmac(away);
        EXPECT_FALSE(c().builtinDisplayID()) << away.back();
        EXPECT_FALSE(c().hasBuiltinDisplayOnline());
        EXPECT_FALSE(c().builtinNativeMode());
        EXPECT_FALSE(c().builtinModeTable());
    }
}

TEST_F(DisplayQueriesTest, OnlyAScreenThatIsNeitherBuiltInNorOursIsExternal) {
    start();
    c().engage();
    ASSERT_TRUE(phantom());
    EXPECT_FALSE(c().hasRealExternalDisplay()) << "the panel and the virtual display";
    simmac({"displays", "attach", "1920x1080", "Tovrel Display"});
    EXPECT_FALSE(c().hasRealExternalDisplay()) << "a screen carrying our display's name never counts";
    simmac({"displays", "attach"});
    EXPECT_TRUE(c().hasRealExternalDisplay());
}

}  // namespace
