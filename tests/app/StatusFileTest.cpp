// The status file: its bytes for a rich and a bare state, how it is written, and its throttle.

#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "sim/Machine.h"

#include <sys/stat.h>

namespace {

namespace Files = platform::Files;
using apptest::ControllerTest;
using platform::Json;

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
    c().setAutoStandDownAt(apptest::OpenController::now() + 300);  // the grace deadline wins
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

// Every conditional key of the file, present and absent, one state each: the top-level keys, and
// those of a session's element (looked up by its label).
TEST_F(StatusFileTest, ConditionalKeys) {
    using Value = std::optional<Json>;  // nullopt: the key is absent
    const std::string transcript = home() + "/.claude/projects/app/t.jsonl";
    const auto writeTranscript = [transcript] {
        Files::createDirectories(Files::dirName(transcript), 0700);
        Files::writeAtomically(transcript, "{\"message\":{\"usage\":{\"input_tokens\":1200,\"output_tokens\":34}}}\n");
    };
    const auto session = [&](const std::string& text, double ageSecs) {
        recipe("mytool", "MyTool", "My Tool");
        Settings::setSource("MyTool", true);
        receipt("mytool", "s1", text, ageSecs);
    };
    const auto walk = [&] {
        c().engage();
        simmac({"walk", "start", "120"});
        for (int i = 0; i < 100 && !c().isWalkingNow; ++i) advance(0.1);
        ASSERT_TRUE(c().isWalkingNow && c().walkDetector.walkStartedAt()) << "no walk declared";
        advance(4.0);
    };
    const auto walked = [&] { return apptest::OpenController::now() - *c().walkDetector.walkStartedAt(); };
    struct Case {
        const char* name;
        std::function<void()> arrange;  // after setup, before the publish
        std::string label;              // empty: a top-level key; else the session of that label
        std::string key;
        std::function<Value()> value;
    } cases[] = {
        {"sleep flag readable", [] {}, "", "sleepDisabled", [] { return Value(false); }},
        // The setup's own publish read the flag: the change is seen once that reading is 2 s old.
        {"sleep flag switched off",
         [&] {
             sim::Machine::update([](Json& st) { st["power"]["sleepDisabled"] = true; });
             clock().moveOnly(2);
         },
         "", "sleepDisabled", [] { return Value(true); }},
        {"sleep flag unreadable",
         [&] {
             simmac({"ioreg", "fail"});
             clock().moveOnly(2);
         },
         "", "sleepDisabled", [] { return Value(); }},
        {"no strikes", [] {}, "", "helperStrikes", [] { return Value(); }},
        {"one strike", [&] { c().helperStrikes = 1; }, "", "helperStrikes", [] { return Value(1); }},
        {"a battery", [&] { setPower(true, 42); }, "", "batteryPct", [] { return Value(42); }},
        {"no battery", [&] { sim::Machine::update([](Json& st) { st["power"]["maxCapacity"] = 0; }); }, "",
         "batteryPct", [] { return Value(); }},
        {"lid open", [] {}, "", "lidClosed", [] { return Value(false); }},
        {"lid closed", [&] { c().lidMonitor.isClosed = true; }, "", "lidClosed", [] { return Value(true); }},
        {"no lid", [&] { c().lidMonitor.isClosed = std::nullopt; }, "", "lidClosed", [] { return Value(); }},
        {"no lid mode", [] {}, "", "lidClosedMode", [] { return Value(); }},
        {"backlight fallback", [&] { c().lidClosedMode = "backlight-fallback"; }, "", "lidClosedMode",
         [] { return Value("backlight-fallback"); }},
        {"no nap", [&] { c().engage(); }, "", "napAt", [] { return Value(); }},
        {"a timed On",
         [&] {
             c().setMode(MenuController::Mode::on);
             c().scheduleManualNap(3600.5);
         },
         "", "napAt",
         [&] { return Value(static_cast<long long>(*c().manualNapAt)); }},
        {"an Auto grace", [&] { c().setAutoStandDownAt(apptest::OpenController::now() + 300.5); }, "", "napAt",
         [] { return Value(static_cast<long long>(apptest::OpenController::now() + 300.5)); }},
        {"not walking", [] {}, "", "walkSecs", [] { return Value(); }},
        {"walking", walk, "", "walkSecs", [&] { return Value(static_cast<long long>(walked())); }},
        {"walking: steps", walk, "", "walkSteps", [&] { return Value(c().walkDetector.sessionSteps()); }},
        {"walking, no start time yet", [&] { c().isWalkingNow = true; }, "", "walkSecs", [] { return Value(); }},
        {"walking, no start time yet: steps", [&] { c().isWalkingNow = true; }, "", "walkSteps",
         [] { return Value(); }},
        {"a receipt 12 s old", [&] { session("active\nterm=iTerm.app\ncwd=/Users/me/b\n", 12); }, "iTerm · ~/b",
         "lastSeenSecs", [] { return Value(12); }},
        {"a receipt from the future", [&] { session("active\nterm=iTerm.app\ncwd=/Users/me/b\n", -30); },
         "iTerm · ~/b", "lastSeenSecs", [] { return Value(0); }},
        {"a hook session: no signal", [&] { session("active\nterm=iTerm.app\ncwd=/Users/me/b\n", 1); }, "iTerm · ~/b",
         "signal", [] { return Value(); }},
        {"a hook session: no detail", [&] { session("active\nterm=iTerm.app\ncwd=/Users/me/b\n", 1); }, "iTerm · ~/b",
         "detail", [] { return Value(); }},
        {"a hook session without a transcript", [&] { session("active\nterm=iTerm.app\ncwd=/Users/me/b\n", 1); },
         "iTerm · ~/b", "tokens", [] { return Value(); }},
        {"a hook session with its transcript",
         [&] {
             writeTranscript();
             session("active\nterm=iTerm.app\ncwd=/Users/me/b\ntx=" + transcript + "\n", 1);
         },
         "iTerm · ~/b", "tokens", [] { return Value(1234); }},
        {"an observed session: signal",
         [&] { session("active\nterm=Watcher\npid=0\nsignal=process\ndetail=cpu >= 8%\n", 1); }, "Watcher", "signal",
         [] { return Value("process"); }},
        {"an observed session: detail",
         [&] { session("active\nterm=Watcher\npid=0\nsignal=process\ndetail=cpu >= 8%\n", 1); }, "Watcher", "detail",
         [] { return Value("cpu >= 8%"); }},
        {"an observed session naming a transcript",
         [&] {
             writeTranscript();
             session("active\nterm=Watcher\npid=0\nsignal=process\ntx=" + transcript + "\n", 1);
         },
         "Watcher", "tokens", [] { return Value(); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        relaunch();
        // A Mac as fresh as the first case's.
        simmac({"lid", "open"});
        simmac({"ioreg", "ok"});
        simmac({"walk", "stop"});
        sim::Machine::update([](Json& st) { st.erase("power"); });
        (void)Files::removeItemQuietly(home() + "/.tovrel/sources/mytool");
        clock().moveOnly(2);
        start();
        k.arrange();
        c().publishStatus();

        Json at = statusFile();
        if (!k.label.empty()) {
            Json element;
            for (const auto& e : at["sources"])
                if (e.value("label", "") == k.label) element = e;
            ASSERT_TRUE(element.is_object()) << "no session " << k.label << " in " << at["sources"].dump();
            at = element;
        }
        const Value expected = k.value();
        if (expected) {
            EXPECT_EQ(at.value(k.key, Json()), *expected) << at.dump();
        } else {
            EXPECT_FALSE(at.contains(k.key)) << at.dump();
        }
    }
    simmac({"walk", "stop"});
}

TEST_F(StatusFileTest, WrittenPrivatelyAndOnlyIntoAnExistingFolder) {
    start();
    const std::string path = apptest::OpenController::statusFileURL();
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
    EXPECT_DOUBLE_EQ(c().lastTickPublishAt, apptest::OpenController::now());
}

// A file that cannot be written is not left saying what no longer holds: it is removed (here a
// folder stands in its place, so it cannot be, and the line says so instead), with one line for the
// whole spell, and written again within 5 s of when it can be, though nothing changes meanwhile.
TEST_F(StatusFileTest, AFileThatCannotBeWrittenSaysSoOnceAndIsWrittenAgain) {
    start();
    c().setMode(MenuController::Mode::on);
    const std::string path = apptest::OpenController::statusFileURL();
    Files::removeItem(path);
    Files::createDirectories(path + "/in-the-way", 0700);
    const std::string err = stderrOf([&] {
        c().setMode(MenuController::Mode::off);
        advance(12);
    });
    EXPECT_EQ(err, "[Tovrel] Could not write ~/.tovrel/status.json (Is a directory) nor remove it (Is a directory): it "
                   "may show a state that no longer holds\n");

    Files::removeItem(path);
    advance(5);
    const Json file = statusFile();
    EXPECT_EQ(file["active"], false) << file.dump();
    EXPECT_EQ(file["mode"], "off") << file.dump();
}

TEST_F(StatusFileTest, Throttle) {
    start();
    auto publishes = [&] {
        const auto all = calls();
        return std::count(all.begin(), all.end(), "publish");
    };
    EXPECT_EQ(c().lastTickPublishAt, apptest::OpenController::now()) << "setup's first refresh published at once";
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
