// The status file: its bytes for a rich and a bare state, how it is written, and its throttle.

#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"
#include "platform/Files.h"

#include <sys/stat.h>

namespace {

namespace Files = platform::Files;
using apptest::ControllerTest;

class StatusFileTest : public ControllerTest {
protected:
    // Compares with the golden file; TOVREL_UPDATE_GOLDEN=1 writes it instead.
    void expectGolden(const std::string& name, const std::string& bytes) {
        const std::string path = std::string(APP_GOLDEN_DIR) + "/" + name;
        if (std::getenv("TOVREL_UPDATE_GOLDEN")) Files::writeAtomically(path, bytes);
        EXPECT_EQ(bytes, Files::read(path).value_or("(no golden file " + path + ")"));
    }
};

// Every key there is: sessions of every kind, trusted sources known and unknown, the conditional
// keys, and text that must be escaped or kept as UTF-8.
TEST_F(StatusFileTest, RichState) {
    // A transcript the token count reads.
    const std::string transcript = home() + "/.claude/projects/app/t.jsonl";
    Files::createDirectories(Files::dirName(transcript), 0700);
    Files::writeAtomically(transcript, "{\"message\":{\"usage\":{\"input_tokens\":1200,\"output_tokens\":34}}}\n");

    recipe("mytool", "MyTool", "My Tool");
    recipe("observed", "Watcher", "Watcher");
    Settings::setSource("MyTool", true);
    Settings::setSource("Watcher", true);
    Settings::setSource("Ghost", true);
    Settings::setSource("Phantom", true);
    receipt("mytool", "working", "active\nterm=iTerm.app\ncwd=/Users/me/a/b\ntx=" + transcript + "\n", 12);
    receipt("mytool", "waiting", "waiting\nterm=Apple_Terminal\ncwd=/Users/me/z\n", 40);
    receipt("observed", "state", "active\nterm=Watcher\npid=0\nsignal=process\ndetail=cpu >= 8%\nmatch=ollama\n", 3);

    start();
    c().setMode(MenuController::Mode::on);
    c().scheduleManualNap(3600);
    c().setAutoStandDownAt(MenuController::now() + 300);  // the grace deadline wins
    c().helperStrikes = 2;
    c().lidClosedMode = "backlight-fallback";
    c().isWalkingNow = true;  // walking, but the detector has no start time yet: no walk keys
    c().dontDieTriggered = true;
    c().publishStatus();
    expectGolden("status-rich.json", statusFileBytes());
}

TEST_F(StatusFileTest, BareState) {
    start();
    c().publishStatus();
    expectGolden("status-bare.json", statusFileBytes());
}

TEST_F(StatusFileTest, WrittenPrivatelyAndOnlyIntoAnExistingFolder) {
    start();
    const std::string path = MenuController::statusFileURL();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A file another version left readable by others is narrowed.
    ::chmod(path.c_str(), 0644);
    c().publishStatus();
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A link planted at the path is replaced, never written through.
    const std::string elsewhere = home() + "/elsewhere.txt";
    Files::writeAtomically(elsewhere, "mine");
    Files::removeItem(path);
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    c().publishStatus();
    EXPECT_EQ(Files::read(elsewhere), "mine");
    EXPECT_EQ(Files::attributesNoFollow(path)->type, platform::FileType::Regular);

    // Without ~/.tovrel nothing is created, nothing fails, and the stamp still moves.
    Files::removeItem(home() + "/.tovrel");
    advance(10);
    c().publishStatus();
    EXPECT_FALSE(Files::exists(home() + "/.tovrel"));
    EXPECT_DOUBLE_EQ(c().lastTickPublishAt, MenuController::now());
}

TEST_F(StatusFileTest, Throttle) {
    start();
    auto publishes = [&] {
        const auto all = calls();
        return std::count(all.begin(), all.end(), "publish");
    };
    EXPECT_EQ(c().lastTickPublishAt, MenuController::now()) << "setup's first refresh published at once";
    (void)calls();

    struct Step {
        double wait;
        bool direct;  // a direct publish instead of a throttled one
        int published;
    } steps[] = {
        {4.9, false, 0},  // 4.9 s after the last: held back
        {0.1, false, 1},  // 5.0 s: due
        {4.0, true, 1},   // a direct publish...
        {1.0, false, 0},  // ...restarts the window
        {4.0, false, 1},
    };
    for (const Step& s : steps) {
        clock().moveOnly(s.wait);
        if (s.direct) {
            c().publishStatus();
        } else {
            c().publishStatusThrottled();
        }
        EXPECT_EQ(publishes(), s.published) << "after " << s.wait;
    }
    // A wall clock set back does not hold the file back.
    clock().jumpWall(-3600);
    c().publishStatusThrottled();
    EXPECT_EQ(publishes(), 1);
}

}  // namespace
