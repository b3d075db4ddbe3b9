// The level a panel dimmed under a shut lid goes back to, kept in a private file while it is dark so
// that a crash or kill cannot leave the screen black, and restored by the next launch.

#include "tests/app/support/ScreenFixture.h"

#include "platform/Files.h"

#include <sys/stat.h>
#include <unistd.h>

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
    const std::string file = apptest::OpenController::backlightFileURL();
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
// waits for the first pass that reaches it. Only a regular file at the name is ours: anything else
// is left as it is, with one line, and the panel is not touched.
TEST_F(KeptBacklightTest, SetupRestoresALevelAnEarlierRunLeft) {
    const auto file = [] { return apptest::OpenController::backlightFileURL(); };
    const auto regular = [&](const std::string& bytes) {
        return [&, bytes] { Files::writeAtomically(file(), bytes, 0600); };
    };
    struct Case {
        const char* name;
        std::function<void()> place;
        bool lidClosed;
        std::optional<double> restored;  // nullopt: nothing there is ours, left alone
        std::string line;                // the line about what was left alone
    } cases[] = {
        {"a kept level", regular(R"({"brightness":0.6})"), false, 0.6, ""},
        {"not JSON", regular("\x01garbage"), false, 0.5, ""},
        {"out of range", regular(R"({"brightness":7})"), false, 0.5, ""},
        {"the panel away at launch", regular(R"({"brightness":0.6})"), true, 0.6, ""},
        {"a folder with files in it",
         [&] {
             Files::createDirectories(file(), 0700);
             Files::writeAtomically(file() + "/inside", "someone's");
         },
         false, std::nullopt, " is a folder; left alone, no level restored\n"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, false, std::nullopt,
         " is not a regular file; left alone, no level restored\n"},
        {"a link to a file elsewhere",
         [&] {
             Files::writeAtomically(home() + "/elsewhere.json", R"({"brightness":0.6})");
             ASSERT_EQ(::symlink((home() + "/elsewhere.json").c_str(), file().c_str()), 0);
         },
         false, std::nullopt, " is not a regular file; left alone, no level restored\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        relaunch();
        freshMac();
        (void)Files::removeItemQuietly(file());
        simmac({"displays", "brightness", "0"});
        if (k.lidClosed) simmac({"lid", "closed"});
        Files::createDirectories(Files::dirName(file()), 0700);
        k.place();
        const auto placed = Files::attributesNoFollow(file());
        ASSERT_TRUE(placed);

        std::string err;
        ASSERT_TRUE(testenv::returnsWithin(10, [&] { err = stderrOf([&] { start(); }); },
                                           [&] { testenv::releaseFifo(file()); }))
            << "the launch waited on the file";
        if (!k.restored) {
            EXPECT_EQ(err.substr(err.find("[Tovrel] BuiltinBacklight")), "[Tovrel] BuiltinBacklight: " + file() + k.line);
            EXPECT_EQ(brightness(), 0.0) << "the panel is not touched";
            const auto after = Files::attributesNoFollow(file());
            ASSERT_TRUE(after) << "removed";
            EXPECT_EQ(after->type, placed->type);
            EXPECT_EQ(after->inode, placed->inode);
            if (after->type == platform::FileType::Directory) {
                EXPECT_EQ(Files::read(file() + "/inside"), "someone's");
            }
            continue;
        }
        if (k.lidClosed) {
            EXPECT_EQ(brightness(), 0.0);
            EXPECT_TRUE(Files::exists(file()));
            lid(false);
            settle();
        } else {
            EXPECT_NE(err.find("[Tovrel] BuiltinBacklight: built-in restored to "), std::string::npos) << err;
        }
        EXPECT_DOUBLE_EQ(brightness(), *k.restored);
        EXPECT_FALSE(Files::exists(file()));
    }
}

}  // namespace
