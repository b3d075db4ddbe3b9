// Which sources are wanted, health by name, and the flows: install collecting failures, removal
// going past a broken tool, repair under and without consent, silencing a deleted source.

#include "sources/ActivitySourceHookInstaller.h"
#include "tests/hooks/support/HookTestEnv.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "sources/BundledSources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace H = ActivitySourceHookInstaller;
namespace Files = platform::Files;
using hooktest::HookTestEnv;
using Names = std::vector<std::string>;

// Every test gets a new fixture object from GoogleTest, so `env` and its files are not carried
// over from one test to the next. `SetUp` turns Auto on and gives consent but trusts no source. A
// test therefore has to call `env.trust` for each source it wants installed, and it switches Auto
// or consent off itself when that is the case under test.
class Installer : public ::testing::Test {
protected:
    HookTestEnv env;
    void SetUp() override {
        env.setAuto(true);
        env.setConsent(true);
    }
};

// No source is trusted here, so the wanted list is empty and `isInstalled` is true because there
// is nothing that could be missing.
TEST_F(Installer, NothingWantedMeansNothingToDo) {
    EXPECT_TRUE(H::isInstalled(true));
    EXPECT_TRUE(H::missingHookDisplayNames(true).empty());
    EXPECT_TRUE(H::unhealthyDisplayNames(true).empty());
    H::install(true);
    EXPECT_FALSE(env.exists(".tovrel")) << "nothing is written when no source is wanted";
    EXPECT_TRUE(H::repairIfNeeded().empty());
    // With the bundled script gone, install throws even though no source is wanted, so the script
    // is required before the list of sources matters.
    env.removeBundledScript();
    EXPECT_THROW(H::install(true), H::InstallError);
}

TEST_F(Installer, WantedFollowsTrustAndDeletion) {
    env.trust("Claude");
    env.trust("Cursor");
    // The comparison is between vectors, so the order of the names counts as well as which names
    // are there.
    EXPECT_EQ(H::missingHookDisplayNames(true), (Names{"Claude", "Cursor"}));
    // Passing false asks about all reported sources, trusted or not. Nothing is installed yet, so
    // the number missing equals the size of the whole table.
    EXPECT_EQ(H::missingHookDisplayNames(false).size(), BundledSources::reported().size());

    // Cursor keeps its trust here. Only the deleted mark is added, which shows that deletion
    // outweighs trust.
    Settings::setSourceDeleted("Cursor", true);
    EXPECT_EQ(H::missingHookDisplayNames(true), Names{"Claude"}) << "deleted and no recipe: not wanted";
    // The deleted mark is still set and the recipe is just an empty object, so the presence of the
    // file is enough to make Cursor wanted again.
    env.write(".tovrel/sources/cursor/source.json", "{}");
    EXPECT_EQ(H::missingHookDisplayNames(true), (Names{"Claude", "Cursor"})) << "its recipe reappeared";
    // Through a linked source folder the hook script writes nothing: a recipe seen there is not its.
    Files::removeItem(env.path(".tovrel/sources/cursor"));
    env.write("elsewhere/source.json", "{}");
    // The real folder had to be removed first, because symlink fails when the path already exists.
    // The recipe can be reached through this link, so a check that simply followed links would
    // wrongly count Cursor as wanted.
    ASSERT_EQ(::symlink(env.path("elsewhere").c_str(), env.path(".tovrel/sources/cursor").c_str()), 0);
    EXPECT_EQ(H::missingHookDisplayNames(true), Names{"Claude"});
}

TEST_F(Installer, HealthByName) {
    env.trust("Claude");
    H::install(true);
    // The lookup ignores letter case and surrounding white space, so this odd spelling still finds
    // Claude.
    EXPECT_EQ(H::hookHealth("  cLAUDE\n"), H::HookHealth::connected);
    EXPECT_EQ(H::hookHealth("Codex"), H::HookHealth::needsRepair) << "wanted or not is not asked";
    // "Off" is also the answer for a name that has no hooks to manage, whether it is a known
    // source or one made up by the user.
    EXPECT_EQ(H::hookHealth("Ollama"), H::HookHealth::off);
    EXPECT_EQ(H::hookHealth("My Tool"), H::HookHealth::off);
    EXPECT_FALSE(H::canManageHooks("Ollama"));
    EXPECT_TRUE(H::canManageHooks("opencode"));

    // A silenced wrapper is installed but not healthy.
    H::disableSource("Claude", "whatever");
    // The two queries look at different things. Claude's configuration still holds our commands,
    // so it counts as installed, but `disableSource` has replaced the wrapper they call, so it is
    // not healthy.
    EXPECT_TRUE(H::isHookInstalled("Claude"));
    EXPECT_FALSE(H::isHookHealthy("Claude"));
    EXPECT_EQ(H::unhealthyDisplayNames(true), Names{"Claude"});

    env.setAuto(false);
    // Switching Auto off hides the state of the files: the same silenced wrapper that made Claude
    // unhealthy above is now reported as off.
    EXPECT_EQ(H::hookHealth("Claude"), H::HookHealth::off);
    EXPECT_FALSE(H::isHookHealthy("Claude")) << "the direct query still answers";
}

TEST_F(Installer, InstallCollectsEachFailingToolAndInstallsTheOthers) {
    for (const char* key : {"Claude", "Codex", "Gemini", "Cursor"}) env.trust(key);
    // The two files fail in different ways: "[]" is valid JSON but not an object, while "{oops"
    // cannot be parsed at all. Both must be refused and left as they are.
    env.write(".codex/hooks.json", "[]");
    env.write(".cursor/hooks.json", "{oops");
    try {
        H::install(true);
        ADD_FAILURE() << "no failure reported";
    } catch (const H::InstallError& e) {
        ASSERT_EQ(e.kind(), H::InstallError::Kind::sourceFailures);
        // This has to be an ASSERT, since the next lines index the first two failures and would
        // read past the end of a shorter list.
        ASSERT_EQ(e.failures().size(), 2u);
        EXPECT_EQ(e.failures()[0], "Codex: Hook config exists but is not a JSON object; refusing to modify it.");
        // `rfind` with position 0 is a test for a prefix. Only the start of the message is fixed,
        // so whatever detail follows "is not valid JSON" may vary.
        EXPECT_EQ(e.failures()[1].rfind("Cursor: Hook config " + env.path(".cursor/hooks.json") + " is not valid JSON", 0), 0u)
            << e.failures()[1];
        EXPECT_EQ(std::string(e.what()), e.failures()[0] + "\n" + e.failures()[1]);
    }
    // Claude and Gemini are absent from this list, so the failure of Codex did not stop the tools
    // that had nothing wrong with them.
    EXPECT_EQ(H::missingHookDisplayNames(true), (Names{"Codex", "Cursor"}));
    EXPECT_EQ(env.read(".codex/hooks.json"), "[]");
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), HookTestEnv::bundledScriptText);
}

TEST_F(Installer, RemovalGoesPastABrokenToolAndReportsTheFirstError) {
    for (const auto& row : BundledSources::reported()) env.trust(row.key);
    H::install(true);
    // Install has to succeed for all tools first, and only then are two configurations spoilt.
    // Otherwise the later checks could not tell a removed hook from one that was never there.
    env.write(".codex/hooks.json", "[]");
    env.write(".gemini/settings.json", "{broken");
    try {
        H::uninstall();
        ADD_FAILURE() << "removal reported no error";
    } catch (const H::InstallError& e) {
        // This kind belongs to "[]", the Codex file. Gemini's file fails to parse, so getting its
        // error instead would mean that a later failure had replaced the first.
        EXPECT_EQ(e.kind(), H::InstallError::Kind::settingsNotObject) << "the first failing tool's error";
    }
    // Codex and Gemini count as missing too, because the spoilt files no longer hold any of our
    // commands.
    EXPECT_EQ(H::missingHookDisplayNames(true).size(), BundledSources::reported().size());
    for (const char* key : {"Claude", "Qwen", "Cursor", "Copilot", "OpenCode"})
        EXPECT_FALSE(H::isHookInstalled(key)) << key << " was left behind";
    EXPECT_FALSE(env.exists(".copilot/hooks/tovrel.json"));
    EXPECT_FALSE(env.exists(".config/opencode/plugins/tovrel.js"));
    EXPECT_TRUE(env.exists(".tovrel/bin/tovrel-source-hook-claude-code-cli.sh")) << "wrappers stay";
    // The plug-in file is already gone at this point, as checked just above, so this is a second
    // removal of the same file.
    EXPECT_NO_THROW(H::uninstallSource(hooktest::row("OpenCode"), H::configURL(hooktest::row("OpenCode"))))
        << "removing a missing own file is fine";
}

TEST_F(Installer, RepairNeedsConsentUnlessEverythingWasInstalled) {
    env.trust("Claude");
    env.trust("Qwen");
    // Both tools are trusted and Auto is on, so the lack of consent is the only thing that holds
    // the repair back.
    Settings::setReportedHookConnectionAllowed(false);
    EXPECT_TRUE(H::repairIfNeeded().empty());
    EXPECT_FALSE(env.exists(".tovrel")) << "nothing written without consent";

    env.setConsent(true);
    // The result names the tools that this repair connected, in table order, and not everything it
    // looked at.
    EXPECT_EQ(H::repairIfNeeded(), (Names{"Claude", "Qwen"}));
    EXPECT_TRUE(H::isInstalled(true));

    // Installed before: repair keeps it up even without consent, and a missing script alone is
    // repaired silently.
    Settings::setReportedHookConnectionAllowed(false);
    Files::removeItem(H::scriptDestURL());
    // The configurations were complete all along, so no tool was reconnected and the list is empty
    // although the script was written again. An empty result therefore does not mean that nothing
    // was done.
    EXPECT_TRUE(H::repairIfNeeded().empty());
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), HookTestEnv::bundledScriptText);
    Files::removeItem(H::scriptDestURL());
    // Nothing ever creates gone.sh, so the link dangles. A check that only asked whether something
    // is at the path would take it for the script.
    ASSERT_EQ(::symlink(env.path("gone.sh").c_str(), H::scriptDestURL().c_str()), 0);
    EXPECT_TRUE(H::repairIfNeeded().empty());
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), HookTestEnv::bundledScriptText)
        << "a link to nowhere is a missing script";
    // Without one of its programs the script reports nothing: repaired as a missing script is.
    for (const auto& name : H::scriptPrograms()) {
        // The programs are removed one at a time, so each of them must be enough to set off the
        // repair by itself.
        Files::removeItem(env.path(".tovrel/bin/" + name));
        EXPECT_TRUE(H::repairIfNeeded().empty());
        EXPECT_EQ(env.read(".tovrel/bin/" + name), HookTestEnv::bundledProgramText) << name;
    }

    // Consent is still withdrawn. This replaces only the wrapper's text and leaves Qwen's
    // configuration complete, so Qwen still counts as installed.
    H::disableSource("Qwen", "qwen-code");
    EXPECT_TRUE(H::repairIfNeeded().empty()) << "a stale wrapper is rewritten, but nothing was missing";
    EXPECT_TRUE(H::isHookHealthy("Qwen"));

    env.setAuto(false);
    // A missing configuration would lead to a repair if Auto were on, as the first part of this
    // test shows.
    Files::removeItem(env.path(".qwen/settings.json"));
    EXPECT_TRUE(H::repairIfNeeded().empty());
    EXPECT_FALSE(env.exists(".qwen/settings.json")) << "no repair while Auto is off";
}

// One tool that cannot be installed makes every repair reinstall all of them; the others, already
// installed, must not be written again, or their backup of the user's original would be lost.
TEST_F(Installer, RepairWritesNothingThatIsAlreadyInstalled) {
    for (const char* key : {"Claude", "Gemini", "Copilot"}) env.trust(key);
    env.write(".claude/settings.json", "{\"model\": \"opus\"}", 0600);
    // Strict JSON has no comments, so this file is refused and Gemini stays missing. That keeps
    // every later repair trying again.
    env.write(".gemini/settings.json", "{ // a comment\n}");
    EXPECT_THROW(H::install(true), H::InstallError);
    ASSERT_TRUE(H::isHookInstalled("Claude"));
    ASSERT_TRUE(H::isHookInstalled("Copilot"));
    const std::string claude = env.read(".claude/settings.json");
    // The time stamps are moved far into the past because a rewrite with identical text could not
    // be seen by comparing contents. Any write would give the file a current time instead of
    // 1000000000.
    env.setOldMtime(".claude/settings.json");
    env.setOldMtime(".copilot/hooks/tovrel.json");
    // Gemini is still not connected after each repair, so none reports it as reconnected.
    for (int minute = 0; minute < 2; ++minute) EXPECT_EQ(H::repairIfNeeded(), Names{});
    EXPECT_EQ(env.read(".claude/settings.json"), claude);
    EXPECT_EQ(env.mtime(".claude/settings.json"), 1000000000.0) << "rewritten although nothing changed";
    EXPECT_EQ(env.mtime(".copilot/hooks/tovrel.json"), 1000000000.0);
    EXPECT_EQ(env.read(".claude/settings.json.tovrel.bak"), "{\"model\": \"opus\"}") << "the user's original is kept";
    // Once the user has mended the file, the next repair connects Gemini and says so.
    env.write(".gemini/settings.json", "{}");
    // Claude and Copilot are reinstalled in the same pass but were connected before it, so only
    // Gemini is named.
    EXPECT_EQ(H::repairIfNeeded(), Names{"Gemini"});
    EXPECT_TRUE(H::isHookHealthy("Gemini"));
}

// A FIFO where a configuration, a wrapper or our own file should be never hangs the main thread.
TEST_F(Installer, FifosInTheToolsFoldersNeverBlock) {
    for (const char* key : {"Claude", "Codex", "Copilot"}) env.trust(key);
    H::install(true);
    // Each FIFO takes a different role: a configuration shared with the user, a file wholly ours,
    // and a wrapper. Opening a FIFO for reading normally waits until some process opens it for
    // writing, so a plain read of any of these could wait forever.
    std::vector<std::string> fifos = {env.path(".claude/settings.json"), env.path(".copilot/hooks/tovrel.json"),
                                      H::wrapperURL(hooktest::row("Codex"), H::scriptDestURL())};
    for (const auto& f : fifos) {
        // The installed file has to go first, because mkfifo fails on a path that exists.
        Files::removeItem(f);
        ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
    }
    // All the FIFOs are released, since a stuck call could be waiting on any one of them.
    auto release = [&] {
        for (const auto& f : fifos) testenv::releaseFifo(f);
    };
    std::vector<std::string> unhealthy;
    EXPECT_TRUE(testenv::returnsWithin(10, [&] { unhealthy = H::unhealthyDisplayNames(true); }, release));
    EXPECT_EQ(unhealthy, (Names{"Claude", "Codex", "Copilot"}));
    EXPECT_TRUE(testenv::returnsWithin(10, [&] { H::hookHealth("Claude"); }, release));
    std::string failures;
    EXPECT_TRUE(testenv::returnsWithin(
        10, [&] {
            // The exception is caught inside the callable, so `returnsWithin` judges only whether
            // the call came back, and the message is kept to be checked afterwards.
            try {
                H::install(true);
            } catch (const H::InstallError& e) {
                failures = e.what();
            }
        },
        release));
    // Claude's settings belong to the user, so the FIFO there is reported and not replaced. The
    // other two FIFOs sit where only our own files go, so the same install puts regular files in
    // their place.
    EXPECT_NE(failures.find("Claude: Could not read " + fifos[0] + ": it is not a regular file"), std::string::npos)
        << failures;
    EXPECT_TRUE(H::isHookHealthy("Copilot")) << "our own file and the wrapper are replaced";
    EXPECT_TRUE(H::isHookHealthy("Codex"));
    EXPECT_TRUE(testenv::returnsWithin(10, [&] { EXPECT_EQ(H::repairIfNeeded(), Names{}); }, release))
        << "Claude's FIFO is still there: nothing was reconnected";
    // Removal has to read Claude's settings to take our commands out, and that read fails with a
    // file error instead of an `InstallError`.
    EXPECT_TRUE(testenv::returnsWithin(10, [&] { EXPECT_THROW(H::uninstall(), platform::FileError); }, release));
}

// A link put where a file of ours alone goes is replaced: the user's file behind it gets none of
// our text, and removal takes our file.
TEST_F(Installer, LinkAtOurOwnFileIsReplaced) {
    struct Case {
        const char* key;
        const char* ours;
    } cases[] = {{"Copilot", ".copilot/hooks/tovrel.json"}, {"OpenCode", ".config/opencode/plugins/tovrel.js"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        env.write(std::string("dotfiles/") + c.key, "the user's own");
        // Nothing has been installed yet, so the tool's folder may not exist, and symlink does not
        // create parent folders.
        Files::createDirectories(Files::dirName(env.path(c.ours)));
        ASSERT_EQ(::symlink(env.path(std::string("dotfiles/") + c.key).c_str(), env.path(c.ours).c_str()), 0);
        EXPECT_FALSE(H::isHookInstalled(c.key)) << "a link is no file of ours";
        H::installHooks(c.key);
        EXPECT_EQ(env.read(std::string("dotfiles/") + c.key), "the user's own");
        // The attributes are read without following links. A lookup that followed them would
        // report a regular file even if the link were still there, because its target is one.
        EXPECT_EQ(Files::attributesNoFollow(env.path(c.ours))->type, platform::FileType::Regular);
        EXPECT_TRUE(H::isHookHealthy(c.key));
        H::uninstallSource(hooktest::row(c.key), env.path(c.ours));
        EXPECT_FALSE(env.exists(c.ours));
        EXPECT_EQ(env.read(std::string("dotfiles/") + c.key), "the user's own");
    }
}

// A configuration written before the interrupt and exit events were hooked lacks them: without
// them an interrupted turn keeps its tool in flight, so health asks for a repair, and the repair
// adds them beside the user's own entries.
TEST_F(Installer, ConfigurationWithoutTheInterruptEventsIsRepaired) {
    struct Case {
        const char* key;
        const char* config;
        std::vector<std::pair<std::string, std::string>> events;  // event, its action
    } cases[] = {
        {"Claude", ".claude/settings.json", {{"Interrupt", "waiting"}}},
        {"Codex", ".codex/hooks.json", {{"Interrupt", "waiting"}, {"SessionEnd", "stop"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        env.trust(c.key);
        // This is a complete event list with one group and one command, so the same text can seed
        // the file here and restore the user's entry further down.
        const std::string mine = R"([{"hooks": [{"type": "command", "command": "mine"}]}])";
        env.write(c.config, R"({"hooks": {"Interrupt": )" + mine + "}}");
        H::installHooks(c.key);
        ASSERT_EQ(H::hookHealth(c.key), H::HookHealth::connected);
        const BundledSource& row = hooktest::row(c.key);
        const std::string base = H::hookCommandBase(row, H::scriptDestURL());

        // The file as the earlier table left it: every other event of ours, the user's entry.
        platform::Json old = *platform::parseJson(env.read(c.config));
        // Erasing an event drops its whole list, the user's entry included, which is why the next
        // line puts that entry back under Interrupt. SessionEnd held nothing of the user's and
        // stays absent.
        for (const auto& [event, action] : c.events) old["hooks"].erase(event);
        old["hooks"]["Interrupt"] = platform::Json::parse(mine);
        Files::writeAtomically(env.path(c.config), old.dump());
        EXPECT_EQ(H::hookHealth(c.key), H::HookHealth::needsRepair);

        // Claude is still trusted when Codex has its turn, but it was repaired in the first round,
        // so the result holds only the current tool.
        EXPECT_EQ(H::repairIfNeeded(), Names{c.key});
        EXPECT_EQ(H::hookHealth(c.key), H::HookHealth::connected);
        const platform::Json now = *platform::parseJson(env.read(c.config));
        for (const auto& [event, action] : c.events) {
            const std::string text = now["hooks"][event].dump();
            // The expected command is dumped as a JSON string before the search, so it carries the
            // same quotes and escapes as in the dumped list. The closing quote also makes the
            // match cover the whole command and not just its beginning.
            EXPECT_NE(text.find(platform::Json(base + " " + action).dump()), std::string::npos) << event << ": " << text;
        }
        EXPECT_NE(now["hooks"]["Interrupt"].dump().find("\"mine\""), std::string::npos) << "the user's entry stays";
    }
}

TEST_F(Installer, RedeployRewritesScriptAndWantedWrappersOnly) {
    // Codex is the only trusted source, so its wrapper is the only one that may appear beside the
    // shared script.
    env.trust("Codex");
    H::redeployScriptIfNeeded();
    EXPECT_TRUE(env.exists(".tovrel/bin/tovrel-source-hook.sh"));
    EXPECT_TRUE(env.exists(".tovrel/bin/tovrel-source-hook-codex-cli.sh"));
    EXPECT_FALSE(env.exists(".tovrel/bin/tovrel-source-hook-claude-code-cli.sh"));
    EXPECT_FALSE(env.exists(".codex/hooks.json")) << "configurations are never touched here";
}

TEST_F(Installer, DisableAndCleanUp) {
    // This name has no row in the table, so the second argument decides the wrapper's file name.
    H::disableSource("My Tool", "my-tool");
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-my-tool.sh"), H::noopWrapperText);
    // The second argument becomes part of a file name, so one that contains path parts is refused
    // with an exception.
    EXPECT_THROW(H::disableSource("My Tool", "../../evil"), std::invalid_argument);
    EXPECT_FALSE(env.exists(".tovrel/evil.sh"));

    env.write(".tovrel/bin/tovrel-source-hook-codex.sh", "legacy", 0755);
    // For a built-in tool the table's own slug is used, found here from a lower-case name, and the
    // folder argument is ignored. The older wrapper name is silenced as well because a file with
    // that name exists.
    H::disableSource("codex", "some-folder");
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-codex-cli.sh"), H::noopWrapperText);
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-codex.sh"), H::noopWrapperText);
    EXPECT_FALSE(env.exists(".tovrel/bin/tovrel-source-hook-some-folder.sh"));
    EXPECT_FALSE(env.exists(".codex")) << "disabling never touches the configuration";

    // Gemini was never trusted in this test: installing by name does not ask whether the source is
    // wanted.
    H::installHooks("Gemini");
    EXPECT_TRUE(H::isHookHealthy("Gemini"));
    // Cleaning up does both halves: it takes our commands out of the configuration and silences
    // the wrapper. A tool that still calls the old command then runs a script that just exits with
    // 0.
    H::cleanupHooks("Gemini");
    EXPECT_FALSE(H::isHookInstalled("Gemini"));
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-gemini-cli.sh"), H::noopWrapperText);

    env.removeBundledScript();
    // An unreported name returns before the bundled script is needed, while Gemini on the next
    // line gets that far and fails.
    EXPECT_NO_THROW(H::installHooks("Ollama")) << "not a reported source: nothing to do, no error";
    EXPECT_THROW(H::installHooks("Gemini"), H::InstallError);
}

}  // namespace
