// Which sources are wanted, health by name, and the flows: install collecting failures, removal
// going past a broken tool, repair under and without consent, silencing a deleted source.

#include "sources/ActivitySourceHookInstaller.h"
#include "tests/hooks/support/HookTestEnv.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "sources/BundledSources.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace H = ActivitySourceHookInstaller;
namespace Files = platform::Files;
using hooktest::HookTestEnv;
using Names = std::vector<std::string>;

class Installer : public ::testing::Test {
protected:
    HookTestEnv env;
    void SetUp() override {
        env.setAuto(true);
        env.setConsent(true);
    }
};

TEST_F(Installer, NothingWantedMeansNothingToDo) {
    EXPECT_TRUE(H::isInstalled(true));
    EXPECT_TRUE(H::missingHookDisplayNames(true).empty());
    EXPECT_TRUE(H::unhealthyDisplayNames(true).empty());
    H::install(true);
    EXPECT_FALSE(env.exists(".tovrel")) << "nothing is written when no source is wanted";
    EXPECT_TRUE(H::repairIfNeeded().empty());
    env.removeBundledScript();
    EXPECT_THROW(H::install(true), H::InstallError);
}

TEST_F(Installer, WantedFollowsTrustAndDeletion) {
    env.trust("Claude");
    env.trust("Cursor");
    EXPECT_EQ(H::missingHookDisplayNames(true), (Names{"Claude", "Cursor"}));
    EXPECT_EQ(H::missingHookDisplayNames(false).size(), BundledSources::reported().size());

    Settings::setSourceDeleted("Cursor", true);
    EXPECT_EQ(H::missingHookDisplayNames(true), Names{"Claude"}) << "deleted and no recipe: not wanted";
    env.write(".tovrel/sources/cursor/source.json", "{}");
    EXPECT_EQ(H::missingHookDisplayNames(true), (Names{"Claude", "Cursor"})) << "its recipe reappeared";
    // Through a linked source folder the hook script writes nothing: a recipe seen there is not its.
    Files::removeItem(env.path(".tovrel/sources/cursor"));
    env.write("elsewhere/source.json", "{}");
    ASSERT_EQ(::symlink(env.path("elsewhere").c_str(), env.path(".tovrel/sources/cursor").c_str()), 0);
    EXPECT_EQ(H::missingHookDisplayNames(true), Names{"Claude"});
}

TEST_F(Installer, HealthByName) {
    env.trust("Claude");
    H::install(true);
    EXPECT_EQ(H::hookHealth("  cLAUDE\n"), H::HookHealth::connected);
    EXPECT_EQ(H::hookHealth("Codex"), H::HookHealth::needsRepair) << "wanted or not is not asked";
    EXPECT_EQ(H::hookHealth("Ollama"), H::HookHealth::off);
    EXPECT_EQ(H::hookHealth("My Tool"), H::HookHealth::off);
    EXPECT_FALSE(H::canManageHooks("Ollama"));
    EXPECT_TRUE(H::canManageHooks("opencode"));

    // A silenced wrapper is installed but not healthy.
    H::disableSource("Claude", "whatever");
    EXPECT_TRUE(H::isHookInstalled("Claude"));
    EXPECT_FALSE(H::isHookHealthy("Claude"));
    EXPECT_EQ(H::unhealthyDisplayNames(true), Names{"Claude"});

    env.setAuto(false);
    EXPECT_EQ(H::hookHealth("Claude"), H::HookHealth::off);
    EXPECT_FALSE(H::isHookHealthy("Claude")) << "the direct query still answers";
}

TEST_F(Installer, InstallCollectsEachFailingToolAndInstallsTheOthers) {
    for (const char* key : {"Claude", "Codex", "Gemini", "Cursor"}) env.trust(key);
    env.write(".codex/hooks.json", "[]");
    env.write(".cursor/hooks.json", "{oops");
    try {
        H::install(true);
        ADD_FAILURE() << "no failure reported";
    } catch (const H::InstallError& e) {
        ASSERT_EQ(e.kind(), H::InstallError::Kind::sourceFailures);
        ASSERT_EQ(e.failures().size(), 2u);
        EXPECT_EQ(e.failures()[0], "Codex: Hook config exists but is not a JSON object; refusing to modify it.");
        EXPECT_EQ(e.failures()[1].rfind("Cursor: Hook config " + env.path(".cursor/hooks.json") + " is not valid JSON", 0), 0u)
            << e.failures()[1];
        EXPECT_EQ(std::string(e.what()), e.failures()[0] + "\n" + e.failures()[1]);
    }
    EXPECT_EQ(H::missingHookDisplayNames(true), (Names{"Codex", "Cursor"}));
    EXPECT_EQ(env.read(".codex/hooks.json"), "[]");
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), HookTestEnv::bundledScriptText);
}

TEST_F(Installer, RemovalGoesPastABrokenToolAndReportsTheFirstError) {
    for (const auto& row : BundledSources::reported()) env.trust(row.key);
    H::install(true);
    env.write(".codex/hooks.json", "[]");
    env.write(".gemini/settings.json", "{broken");
    try {
        H::uninstall();
        ADD_FAILURE() << "removal reported no error";
    } catch (const H::InstallError& e) {
        EXPECT_EQ(e.kind(), H::InstallError::Kind::settingsNotObject) << "the first failing tool's error";
    }
    EXPECT_EQ(H::missingHookDisplayNames(true).size(), BundledSources::reported().size());
    for (const char* key : {"Claude", "Qwen", "Cursor", "Copilot", "OpenCode"})
        EXPECT_FALSE(H::isHookInstalled(key)) << key << " was left behind";
    EXPECT_FALSE(env.exists(".copilot/hooks/tovrel.json"));
    EXPECT_FALSE(env.exists(".config/opencode/plugins/tovrel.js"));
    EXPECT_TRUE(env.exists(".tovrel/bin/tovrel-source-hook-claude-code-cli.sh")) << "wrappers stay";
    EXPECT_NO_THROW(H::uninstallSource(hooktest::row("OpenCode"), H::configURL(hooktest::row("OpenCode"))))
        << "removing a missing own file is fine";
}

TEST_F(Installer, RepairNeedsConsentUnlessEverythingWasInstalled) {
    env.trust("Claude");
    env.trust("Qwen");
    Settings::setReportedHookConnectionAllowed(false);
    EXPECT_TRUE(H::repairIfNeeded().empty());
    EXPECT_FALSE(env.exists(".tovrel")) << "nothing written without consent";

    env.setConsent(true);
    EXPECT_EQ(H::repairIfNeeded(), (Names{"Claude", "Qwen"}));
    EXPECT_TRUE(H::isInstalled(true));

    // Installed before: repair keeps it up even without consent, and a missing script alone is
    // repaired silently.
    Settings::setReportedHookConnectionAllowed(false);
    Files::removeItem(H::scriptDestURL());
    EXPECT_TRUE(H::repairIfNeeded().empty());
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), HookTestEnv::bundledScriptText);
    Files::removeItem(H::scriptDestURL());
    ASSERT_EQ(::symlink(env.path("gone.sh").c_str(), H::scriptDestURL().c_str()), 0);
    EXPECT_TRUE(H::repairIfNeeded().empty());
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook.sh"), HookTestEnv::bundledScriptText)
        << "a link to nowhere is a missing script";

    H::disableSource("Qwen", "qwen-code");
    EXPECT_TRUE(H::repairIfNeeded().empty()) << "a stale wrapper is rewritten, but nothing was missing";
    EXPECT_TRUE(H::isHookHealthy("Qwen"));

    env.setAuto(false);
    Files::removeItem(env.path(".qwen/settings.json"));
    EXPECT_TRUE(H::repairIfNeeded().empty());
    EXPECT_FALSE(env.exists(".qwen/settings.json")) << "no repair while Auto is off";
}

TEST_F(Installer, RedeployRewritesScriptAndWantedWrappersOnly) {
    env.trust("Codex");
    H::redeployScriptIfNeeded();
    EXPECT_TRUE(env.exists(".tovrel/bin/tovrel-source-hook.sh"));
    EXPECT_TRUE(env.exists(".tovrel/bin/tovrel-source-hook-codex-cli.sh"));
    EXPECT_FALSE(env.exists(".tovrel/bin/tovrel-source-hook-claude-code-cli.sh"));
    EXPECT_FALSE(env.exists(".codex/hooks.json")) << "configurations are never touched here";
}

TEST_F(Installer, DisableAndCleanUp) {
    H::disableSource("My Tool", "my-tool");
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-my-tool.sh"), H::noopWrapperText);
    EXPECT_THROW(H::disableSource("My Tool", "../../evil"), std::invalid_argument);
    EXPECT_FALSE(env.exists(".tovrel/evil.sh"));

    env.write(".tovrel/bin/tovrel-source-hook-codex.sh", "legacy", 0755);
    H::disableSource("codex", "some-folder");
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-codex-cli.sh"), H::noopWrapperText);
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-codex.sh"), H::noopWrapperText);
    EXPECT_FALSE(env.exists(".tovrel/bin/tovrel-source-hook-some-folder.sh"));
    EXPECT_FALSE(env.exists(".codex")) << "disabling never touches the configuration";

    H::installHooks("Gemini");
    EXPECT_TRUE(H::isHookHealthy("Gemini"));
    H::cleanupHooks("Gemini");
    EXPECT_FALSE(H::isHookInstalled("Gemini"));
    EXPECT_EQ(env.read(".tovrel/bin/tovrel-source-hook-gemini-cli.sh"), H::noopWrapperText);

    env.removeBundledScript();
    EXPECT_NO_THROW(H::installHooks("Ollama")) << "not a reported source: nothing to do, no error";
    EXPECT_THROW(H::installHooks("Gemini"), H::InstallError);
}

}  // namespace
