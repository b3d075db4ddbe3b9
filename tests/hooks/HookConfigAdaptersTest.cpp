// How the program's entries go into, are recognised in and come out of a tool's shared
// configuration; the backup beside it; what is refused and left alone.

#include "sources/ActivitySourceHookInstaller.h"
#include "tests/hooks/support/HookTestEnv.h"

#include "platform/Files.h"
#include "platform/Json.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

namespace H = ActivitySourceHookInstaller;
namespace Files = platform::Files;
using hooktest::HookTestEnv;
using platform::Json;

// Each test gets a fresh fixture and with it an `env` of its own. `env` is declared before `dest`
// and so is built first; `dest` then comes out under `env.home()`, as the first test spells out.
// Keep that order when adding members.
class Adapters : public ::testing::Test {
protected:
    HookTestEnv env;
    const BundledSource& claude = hooktest::row("Claude");
    const BundledSource& cursor = hooktest::row("Cursor");
    std::string dest = H::scriptDestURL();

    // The expected commands below are built here from `hookCommandBase`, so a change in its
    // quoting or path moves them along; the first test is the one that holds the full text
    // literally.
    std::string command(const BundledSource& row, const std::string& state) {
        return H::hookCommandBase(row, dest) + " " + state;
    }
    // The parse result is dereferenced unchecked, so `rel` must hold parseable JSON by the time
    // this is called.
    Json doc(const std::string& rel) { return *platform::parseJson(env.read(rel)); }
    // The `true` goes with the grouped shape, where an event lists groups of a matcher and its own
    // "hooks"; the Cursor test passes `false` and expects bare command objects instead.
    void installClaude() { H::mergeInstall(claude, true, dest, env.path(".claude/settings.json")); }
    void removeClaude() { H::uninstallSource(claude, env.path(".claude/settings.json")); }
    bool claudeInstalled() { return H::isSourceInstalled(claude, dest, env.path(".claude/settings.json")); }
};

TEST_F(Adapters, HookCommandIsTheQuotedWrapperAndTheStateWord) {
    // The state word stands outside the quotes, so a shell hands it to the wrapper as a separate
    // argument, while a home path with spaces stays one word.
    EXPECT_EQ(command(claude, "turn-start"),
              "'" + env.home() + "/.tovrel/bin/tovrel-source-hook-claude-code-cli.sh' turn-start");
}

TEST_F(Adapters, GroupedInstallIntoMissingFileWritesOneGroupPerEventAndNoBackup) {
    installClaude();
    Json d = doc(".claude/settings.json");
    ASSERT_EQ(d.size(), 1u);
    // An equal count here, plus the exact match of each named event in the loop, leaves no room
    // for an event the row does not name.
    ASSERT_EQ(d["hooks"].size(), claude.events.size()) << "no entry under the retired SubagentStop";
    for (const auto& ev : claude.events)
        EXPECT_EQ(d["hooks"][ev.event], Json::array({H::ourGroup(command(claude, ev.state))})) << ev.event;
    EXPECT_FALSE(env.exists(".claude/settings.json.tovrel.bak"));
    EXPECT_TRUE(claudeInstalled());
    // JSON permits a slash to be written with a backslash before it, and the commands are full of
    // paths; the search is for those two characters.
    EXPECT_EQ(env.read(".claude/settings.json").find("\\/"), std::string::npos) << "slashes stay plain";
    EXPECT_NE(env.read(".claude/settings.json").back(), '\n');
}

TEST_F(Adapters, GroupedInstallKeepsTheUsersGroupsAndReplacesStaleOwnEntries) {
    // Both the folder and the wrapper's name differ from what an install writes today, so an old
    // entry cannot be found by comparing it with the current command.
    const std::string stale = "'/old/.tovrel/bin/tovrel-source-hook-claude.sh' waiting";
    // Each "PreToolUse" group is a case of its own: the user's alone, the user's mixed with a
    // stale entry, one with no hooks at all, and one whose command is a number or absent. The
    // mixed group loses just the stale command, the empty group goes, and the odd one must be
    // neither taken for the program's nor trip the install.
    env.write(".claude/settings.json", R"({"hooks": {
      "PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "audit"}]},
        {"matcher": "Edit", "hooks": [{"type": "command", "command": ")" + stale + R"("},
                                       {"type": "command", "command": "lint"}]},
        {"matcher": "", "hooks": []},
        {"matcher": "x", "hooks": [{"type": "command", "command": 7}, {"type": "command"}]}
      ],
      "SubagentStop": [{"matcher": "", "hooks": [{"type": "command", "command": ")" + stale + R"("}]},
                       {"matcher": "", "hooks": [{"type": "command", "command": "mine"}]}]}})");
    const Json original = doc(".claude/settings.json");
    installClaude();
    const std::string first = env.read(".claude/settings.json");
    installClaude();  // a second install changes nothing, the backup included
    EXPECT_EQ(env.read(".claude/settings.json"), first);

    Json pre = doc(".claude/settings.json")["hooks"]["PreToolUse"];
    Json expected = Json::array({
        {{"matcher", "Bash"}, {"hooks", Json::array({{{"type", "command"}, {"command", "audit"}}})}},
        {{"matcher", "Edit"}, {"hooks", Json::array({{{"type", "command"}, {"command", "lint"}}})}},
        {{"matcher", "x"}, {"hooks", Json::array({{{"type", "command"}, {"command", 7}}, {{"type", "command"}}})}},
        H::ourGroup(command(claude, "tool-begin")),
    });
    // Order counts in this comparison: the user's groups keep their sequence and the program's
    // group comes last.
    EXPECT_EQ(pre, expected);
    EXPECT_EQ(doc(".claude/settings.json")["hooks"]["SubagentStop"],
              Json::parse(R"([{"matcher": "", "hooks": [{"type": "command", "command": "mine"}]}])"))
        << "the retired event loses only the program's entry";
    // This also guards the second install: a write backs up what it replaces, so a needless
    // rewrite would have left the first install's result here instead.
    EXPECT_EQ(doc(".claude/settings.json.tovrel.bak"), original) << "the backup keeps the user's original";
}

TEST_F(Adapters, GroupedRecognition) {
    installClaude();
    EXPECT_TRUE(claudeInstalled());
    Json d = doc(".claude/settings.json");
    const std::string file = env.path(".claude/settings.json");

    // Extra own entries, another matcher or type do not matter; one exact command per event does.
    Json loose = d;
    // For this row "Stop" goes with the word "waiting". The group has no matcher, a foreign type
    // and a second command bearing the program's name, yet it counts because one command matches
    // exactly.
    loose["hooks"]["Stop"] = Json::parse(R"([{"hooks": [{"type": "x", "command": ")" + command(claude, "waiting") +
                                         R"("}, {"command": "tovrel-source-hook extra"}]}])");
    Files::writeAtomically(file, loose.dump());
    EXPECT_TRUE(claudeInstalled());

    struct Case { const char* what; std::function<void(Json&)> change; };
    const Case cases[] = {
        {"own entry left under retired event", [&](Json& j) {
             j["hooks"]["SubagentStop"] = Json::array({H::ourGroup(command(claude, "active"))}); }},
        {"another state word", [&](Json& j) {
             j["hooks"]["Stop"] = Json::array({H::ourGroup(command(claude, "stop"))}); }},
        {"other quoting of the path", [&](Json& j) {
             // For a shell the double quotes name the same path, but recognition compares the
             // command's text, so this counts as not installed.
             j["hooks"]["Stop"] = Json::array({H::ourGroup("\"" + H::wrapperURL(claude, dest) + "\" waiting")}); }},
        {"event missing", [&](Json& j) { j["hooks"].erase("SessionEnd"); }},
        {"hooks not an object", [&](Json& j) { j["hooks"] = Json::array(); }},
    };
    for (const auto& c : cases) {
        // Every case starts again from the good document, so that its one change alone accounts
        // for the answer.
        Json j = d;
        c.change(j);
        Files::writeAtomically(file, j.dump());
        EXPECT_FALSE(claudeInstalled()) << c.what;
    }
    // A list, broken text and a bare string must all give a plain `false`; an exception out of the
    // check would fail the test.
    for (const char* bad : {"[1, 2]", "{not json", "\"text\""}) {
        Files::writeAtomically(file, bad);
        EXPECT_FALSE(claudeInstalled()) << bad;
    }
}

TEST_F(Adapters, GroupedRemovalTakesOnlyOwnEntries) {
    env.write(".claude/settings.json", R"({"env": {"A": "1"}, "hooks": {
      "Stop": [{"matcher": "m", "hooks": [{"type": "command", "command": "mine"}]}],
      "Other": [{"matcher": "", "hooks": [{"type": "command", "command": "tovrel-source-hook by hand"}]}]}})");
    const Json original = doc(".claude/settings.json");
    installClaude();
    removeClaude();
    Json d = doc(".claude/settings.json");
    EXPECT_EQ(d["hooks"]["Stop"], original["hooks"]["Stop"]);
    EXPECT_EQ(d["hooks"]["Other"], original["hooks"]["Other"]) << "events the row does not name are not touched";
    EXPECT_EQ(d["env"], original["env"]);
    // The other events held nothing but the program's group. Their keys must vanish with it rather
    // than stay as empty lists, which leaves "Stop" and "Other".
    EXPECT_EQ(d["hooks"].size(), 2u);

    // Only the program's entries: "hooks" goes away entirely.
    Files::removeItem(env.path(".claude/settings.json"));
    installClaude();
    removeClaude();
    // The file itself stays, as an empty object; removal does not delete it.
    EXPECT_EQ(doc(".claude/settings.json"), Json::object());
}

TEST_F(Adapters, RemovalThatFindsNothingOfOursWritesNothing) {
    // The spacing is unlike the installer's own output, so any rewrite would show in the text. The
    // empty group survives here, although an install drops such a group: with nothing of the
    // program's to remove, no tidying happens either.
    const std::string text = "{ \"hooks\": { \"Stop\": [ { \"matcher\": \"\", \"hooks\": [] } ] },\n  \"z\": 1 }";
    env.write(".claude/settings.json", text, 0600);
    env.write(".claude/settings.json.tovrel.bak", "the user's original", 0600);
    // With the time set back, even a rewrite of identical bytes would show as a newer modification
    // time.
    env.setOldMtime(".claude/settings.json");
    const double before = env.mtime(".claude/settings.json");
    removeClaude();
    EXPECT_EQ(env.read(".claude/settings.json"), text);
    EXPECT_EQ(env.mtime(".claude/settings.json"), before);
    EXPECT_EQ(env.read(".claude/settings.json.tovrel.bak"), "the user's original");

    // Without "hooks", or without a file, nothing is created either.
    env.write(".codex/hooks.json", "{\"a\": 1}");
    H::uninstallSource(hooktest::row("Codex"), env.path(".codex/hooks.json"));
    EXPECT_EQ(env.read(".codex/hooks.json"), "{\"a\": 1}");
    H::uninstallSource(hooktest::row("Gemini"), env.path(".gemini/settings.json"));
    EXPECT_FALSE(env.exists(".gemini"));
}

TEST_F(Adapters, FlatShapeKeepsVersionAndUsersEntries) {
    const std::string file = env.path(".cursor/hooks.json");
    H::mergeInstall(cursor, false, dest, file);
    // A file made from nothing gets version 1, while the user's version 2 further down must
    // survive both install and removal.
    EXPECT_EQ(doc(".cursor/hooks.json")["version"], 1);
    EXPECT_EQ(doc(".cursor/hooks.json")["hooks"]["stop"], Json::parse(R"([{"command": ")" + command(cursor, "stop") + "\"}]"));

    env.write(".cursor/hooks.json", R"({"version": 2, "x": true, "hooks": {"stop": [{"command": "mine"},
      {"command": "'/old/tovrel-source-hook-cursor-agent.sh' waiting"}, {"other": 1}]}})");
    // The stale command is replaced and the new one goes to the end. The entry without a "command"
    // is kept as the user's.
    H::mergeInstall(cursor, false, dest, file);
    Json d = doc(".cursor/hooks.json");
    EXPECT_EQ(d["version"], 2);
    EXPECT_EQ(d["hooks"]["stop"], Json::parse(R"([{"command": "mine"}, {"other": 1}, {"command": ")" +
                                              command(cursor, "stop") + "\"}]"));
    EXPECT_TRUE(H::isSourceInstalled(cursor, dest, file));

    H::uninstallSource(cursor, file);
    d = doc(".cursor/hooks.json");
    // Comparing the whole document shows that the events holding only the program's entry are gone
    // as well.
    EXPECT_EQ(d, Json::parse(R"({"version": 2, "x": true, "hooks": {"stop": [{"command": "mine"}, {"other": 1}]}})"));
}

TEST_F(Adapters, BadConfigurationsAreRefusedAndLeftUntouched) {
    struct Case { std::string text; const char* expectInMessage; };
    // Valid JSON, but no configuration is that large: it is not even read.
    const std::string huge = "{\"x\": \"" + std::string(H::maxConfigBytes, 'x') + "\"}";
    // In the first case the padding alone is `maxConfigBytes` long and the JSON around it adds 9
    // bytes, so the file is just over the limit. The last two cases parse well and fail on shape,
    // one at "hooks" itself and one inside a single event's list. Messages are matched in part, as
    // the rest can vary with path and position.
    const Case cases[] = {
        {huge, "is larger than 4 MB, too large to be a configuration; refusing to modify it."},
        {"[1, 2]", "Hook config exists but is not a JSON object; refusing to modify it."},
        {"{\"hooks\": {\"Stop\": [}", "is not valid JSON (parse error at line 1"},
        {"42", "is not valid JSON"},
        {"{\"hooks\": []}", "\"hooks\" is not a JSON object"},
        {"{\"hooks\": {\"Stop\": [\"stray\"]}}", "the hooks of \"Stop\" are not a list of objects"},
    };
    for (const auto& c : cases) {
        env.write(".claude/settings.json", c.text, 0600);
        try {
            installClaude();
            ADD_FAILURE() << "installed into " << c.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expectInMessage), std::string::npos) << e.what();
        }
        // `EXPECT_TRUE` on the comparison keeps a failure from printing the 4 MB text twice, which
        // `EXPECT_EQ` would try to do.
        EXPECT_TRUE(env.read(".claude/settings.json") == c.text) << c.expectInMessage;
        // Refusal has to come before the backup step, or a failed install would replace an earlier
        // good backup with the bad file.
        EXPECT_FALSE(env.exists(".claude/settings.json.tovrel.bak")) << c.expectInMessage;
        EXPECT_FALSE(claudeInstalled()) << c.expectInMessage;
    }
    env.write(".claude/settings.json", huge);
    EXPECT_THROW(removeClaude(), H::InvalidConfigError);
    EXPECT_TRUE(env.read(".claude/settings.json") == huge);
    env.write(".claude/settings.json", "[]");
    try {
        removeClaude();
        ADD_FAILURE() << "removal accepted a list";
    } catch (const H::InstallError& e) {
        EXPECT_EQ(e.kind(), H::InstallError::Kind::settingsNotObject);
    }

    // An empty file is an empty configuration.
    env.write(".claude/settings.json", "");
    installClaude();
    EXPECT_TRUE(claudeInstalled());
}

TEST_F(Adapters, ConfigurationThatCannotBeReadIsReportedNotReplaced) {
    // A directory at the path cannot be read as a file by any user, root included, whereas missing
    // read permission would not stop root.
    Files::createDirectories(env.path(".claude/settings.json"));
    EXPECT_THROW(installClaude(), platform::FileError);
    EXPECT_THROW(removeClaude(), platform::FileError);
    EXPECT_TRUE(Files::isDirectory(env.path(".claude/settings.json")));
    EXPECT_FALSE(claudeInstalled());
}

TEST_F(Adapters, BackupHoldsTheFileAsItWasBeforeEachWriteWithItsMode) {
    env.write(".claude/settings.json", "{\"token\": \"secret\"}", 0600);
    installClaude();
    EXPECT_EQ(env.read(".claude/settings.json.tovrel.bak"), "{\"token\": \"secret\"}");
    EXPECT_EQ(env.mode(".claude/settings.json.tovrel.bak"), 0600u) << "a copy of a private file stays private";
    EXPECT_EQ(env.mode(".claude/settings.json"), 0600u);
    const std::string first = env.read(".claude/settings.json");
    removeClaude();
    // The backup follows the latest write: after the removal it holds the installed version, no
    // longer the user's first text.
    EXPECT_EQ(env.read(".claude/settings.json.tovrel.bak"), first);
    EXPECT_EQ(doc(".claude/settings.json"), Json::parse("{\"token\": \"secret\"}"));
}

// Numbers of the user's that we did not touch are written back as they were read.
TEST_F(Adapters, UsersNumbersComeBackAsWritten) {
    // The long integers do not fit in 64 bits, 18446744073709551615 is the largest that does, and
    // forms such as 1.50 or 1e2 would lose their spelling on the way through a double.
    const char* numbers[] = {"123456789012345678901234567890", "-98765432109876543210", "1.50", "1e2", "-0.0",
                             "0.1", "42", "18446744073709551615", "2.5e-07"};
    std::string text = "{\"n\": [";
    for (const char* n : numbers) text += std::string(n) + (n == numbers[std::size(numbers) - 1] ? "" : ", ");
    text += "], \"deep\": {\"x\": 3.14159265358979323846264338327950288}}";
    env.write(".claude/settings.json", text);
    installClaude();
    const std::string written = env.read(".claude/settings.json");
    // The two spaces are the indentation before an array element. They tie the match to the start
    // of a number, so "42" cannot be found in the middle of a longer one.
    for (const char* n : numbers) EXPECT_NE(written.find(std::string("  ") + n), std::string::npos) << n << "\n" << written;
    EXPECT_NE(written.find("\"x\" : 3.14159265358979323846264338327950288"), std::string::npos) << written;
    EXPECT_TRUE(claudeInstalled());
    removeClaude();
    EXPECT_NE(env.read(".claude/settings.json").find("123456789012345678901234567890"), std::string::npos);
}

// The backup is replaced in one step, with the file's mode from the first moment: there is never
// a moment without one, nor one readable by others.
TEST_F(Adapters, BackupIsReplacedInOneStep) {
    env.write(".claude/settings.json", "{\"first\": 1}", 0600);
    installClaude();
    // The old backup's mode is wider than the configuration's, so the 0600 expected at the end can
    // only come from the configuration.
    env.write(".claude/settings.json.tovrel.bak", "older", 0644);
    env.write(".claude/settings.json", "{\"second\": 2}", 0600);
    // Without `IN_NONBLOCK` the read loop below would hang once the queue is empty; with it the
    // read fails and the loop ends. The watch is added after the files are prepared, so that only
    // the install's events arrive.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A delete, a move away or a later chmod of the backup would each add an event to the list.
    // Writing it in place is not watched for, but would show by the missing "moved in".
    ASSERT_GE(::inotify_add_watch(watch, env.path(".claude").c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB),
              0);
    installClaude();
    std::vector<std::string> backupEvents;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        // Records vary in length: each is a header plus `len` bytes of padded name, and `len` is 0
        // when the event concerns the folder itself.
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len && std::string(e->name) == "settings.json.tovrel.bak")
                backupEvents.push_back(e->mask & IN_DELETE ? "delete" : e->mask & IN_MOVED_TO ? "moved in" : "other");
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(backupEvents, std::vector<std::string>{"moved in"});
    EXPECT_EQ(env.read(".claude/settings.json.tovrel.bak"), "{\"second\": 2}");
    EXPECT_EQ(env.mode(".claude/settings.json.tovrel.bak"), 0600u);
}

TEST_F(Adapters, LinkedConfigurationIsWrittenAtItsTargetAndTheLinkStays) {
    env.write("dotfiles/claude.json", "{\"keep\": 1}", 0600);
    Files::createDirectories(env.path(".claude"));
    ASSERT_EQ(::symlink(env.path("dotfiles/claude.json").c_str(), env.path(".claude/settings.json").c_str()), 0);
    installClaude();
    // The attributes are taken without following the link, since a rename onto this path would
    // leave a regular file there that reads just the same.
    EXPECT_EQ(Files::attributesNoFollow(env.path(".claude/settings.json"))->type, platform::FileType::Symlink);
    EXPECT_EQ(env.mode("dotfiles/claude.json"), 0600u);
    EXPECT_TRUE(doc("dotfiles/claude.json").contains("hooks"));
    // The backup lies beside the link, not beside its target, and is a real file with the old
    // content rather than a copy of the link.
    EXPECT_EQ(env.read(".claude/settings.json.tovrel.bak"), "{\"keep\": 1}");
    EXPECT_EQ(Files::attributesNoFollow(env.path(".claude/settings.json.tovrel.bak"))->type, platform::FileType::Regular);
    removeClaude();
    EXPECT_EQ(doc("dotfiles/claude.json"), Json::parse("{\"keep\": 1}"));
    EXPECT_EQ(Files::attributesNoFollow(env.path(".claude/settings.json"))->type, platform::FileType::Symlink);
}

TEST_F(Adapters, LinkToAFileNotYetMadeIsAMissingConfiguration) {
    Files::createDirectories(env.path(".claude"));
    Files::createDirectories(env.path("dotfiles"));
    ASSERT_EQ(::symlink(env.path("dotfiles/claude.json").c_str(), env.path(".claude/settings.json").c_str()), 0);
    EXPECT_EQ(H::readSettings(env.path(".claude/settings.json")), Json::object());
    EXPECT_NO_THROW(removeClaude()) << "nothing to remove";
    // Removal must not create the target by writing an empty configuration through the dangling
    // link.
    EXPECT_FALSE(env.exists("dotfiles/claude.json"));
    env.write(".claude/settings.json.tovrel.bak", "older");
    installClaude();
    EXPECT_EQ(env.read(".claude/settings.json.tovrel.bak"), "older") << "no file was there to back up";
    EXPECT_TRUE(claudeInstalled());
    EXPECT_TRUE(doc("dotfiles/claude.json").contains("hooks"));
    EXPECT_EQ(Files::attributesNoFollow(env.path(".claude/settings.json"))->type, platform::FileType::Symlink);
}

TEST_F(Adapters, OwnHookFileIsExactlyHooksAndVersion) {
    const BundledSource& copilot = hooktest::row("Copilot");
    const std::string text = H::ownFileContents(copilot, dest);
    // Exactly one newline ends this file, unlike the shared configuration, which is written
    // without one.
    ASSERT_EQ(text.back(), '\n');
    ASSERT_NE(text[text.size() - 2], '\n');
    Json d = Json::parse(text);
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d["version"], 1);
    ASSERT_EQ(d["hooks"].size(), copilot.events.size());
    for (const auto& ev : copilot.events)
        EXPECT_EQ(d["hooks"][ev.event],
                  Json::array({{{"type", "command"}, {"command", command(copilot, ev.state)}}}));
    EXPECT_EQ(text, H::ownFileContents(copilot, dest)) << "deterministic";
}

TEST_F(Adapters, StringQuoting) {
    struct Case { const char* in; const char* shell; const char* js; };
    // In the shell form an inner quote closes the string, is escaped and reopens it: It's becomes
    // 'It'\''s', and backslashes stay as they are. The JavaScript form escapes both backslash and
    // double quote. The last case catches a wrong order there: escaping the quote first and then
    // doubling backslashes would give four of them before a bare quote, instead of three.
    const Case cases[] = {
        {"plain", "'plain'", "\"plain\""},
        {"", "''", "\"\""},
        {"It's", "'It'\\''s'", "\"It's\""},
        {"a \"b\" $c", "'a \"b\" $c'", "\"a \\\"b\\\" $c\""},
        {"back\\slash", "'back\\slash'", "\"back\\\\slash\""},
        {"\\\"", "'\\\"'", "\"\\\\\\\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H::shellQuote(c.in), c.shell) << c.in;
        EXPECT_EQ(H::jsStringLiteral(c.in), c.js) << c.in;
    }
}

}  // namespace
