// The level a panel dimmed under a shut lid goes back to, kept in a private file while it is dark so
// that a crash or kill cannot leave the screen black, and restored by the next launch.

#include "tests/app/support/ScreenFixture.h"

#include "platform/Files.h"

namespace {

using platform::Json;
namespace Files = platform::Files;

class KeptBacklightTest : public apptest::ScreenTest {};

// While dimmed, the level to go back to is kept in a private file, so a crash cannot leave the
// screen dark; the restore removes it.
TEST_F(KeptBacklightTest, TheDimmedLevelIsKeptOnDiskUntilRestored) {
    ::setenv("TOVREL_NO_MIRROR", "1", 1);
    simmac({"displays", "builtin", "closed-lid", "online"});
    simmac({"displays", "brightness", "0.6"});
    start();
    engageSettled();
    lid(true);
    settle();
    ASSERT_EQ(c().lidClosedMode, "backlight-fallback");
    EXPECT_EQ(brightness(), 0.0);
    const std::string file = MenuController::backlightFileURL();
    const auto attributes = Files::attributesNoFollow(file);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->mode, 0600u);
    const auto kept = platform::parseJson(Files::read(file).value_or(""));
    ASSERT_TRUE(kept && kept->contains("brightness")) << Files::read(file).value_or("");
    EXPECT_FLOAT_EQ(static_cast<float>((*kept)["brightness"].get<double>()), 0.6f);

    // Dimming again at each pass keeps the level first kept.
    settle();
    c().reapplyScreenPolicy();
    EXPECT_FLOAT_EQ(static_cast<float>(platform::parseJson(*Files::read(file)).value()["brightness"].get<double>()),
                    0.6f);

    lid(false);
    settle();
    EXPECT_DOUBLE_EQ(brightness(), 0.6);
    EXPECT_FALSE(Files::exists(file));
}

// A level an earlier run left behind is written back at launch; a file whose level cannot be read
// still means a dark panel, which comes back at the fallback level. With the panel away the file
// waits for the first pass that reaches it.
TEST_F(KeptBacklightTest, SetupRestoresALevelAnEarlierRunLeft) {
    struct Case {
        const char* name;
        std::string file;
        bool lidClosed;
        double restored;
    } cases[] = {
        {"a kept level", R"({"brightness":0.6})", false, 0.6},
        {"not JSON", "\x01garbage", false, 0.5},
        {"out of range", R"({"brightness":7})", false, 0.5},
        {"the panel away at launch", R"({"brightness":0.6})", true, 0.6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        relaunch();
        freshMac();
        simmac({"displays", "brightness", "0"});
        if (k.lidClosed) simmac({"lid", "closed"});
        const std::string file = MenuController::backlightFileURL();
        Files::createDirectories(Files::dirName(file), 0700);
        Files::writeAtomically(file, k.file, 0600);

        const std::string err = stderrOf([&] { start(); });
        if (k.lidClosed) {
            EXPECT_EQ(brightness(), 0.0);
            EXPECT_TRUE(Files::exists(file));
            lid(false);
            settle();
        } else {
            EXPECT_NE(err.find("[Tovrel] BuiltinBacklight: built-in restored to "), std::string::npos) << err;
        }
        EXPECT_DOUBLE_EQ(brightness(), k.restored);
        EXPECT_FALSE(Files::exists(file));
    }
}

}  // namespace
