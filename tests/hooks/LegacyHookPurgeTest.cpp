// The launch-time purge of the retired agent hook: its entries leave the Claude configuration,
// everything else stays, and its files at the top of ~/.tovrel go.

#include "sources/ActivitySourceHookInstaller.h"
#include "tests/hooks/support/HookTestEnv.h"

#include "platform/Json.h"

#include <gtest/gtest.h>

namespace {

namespace H = ActivitySourceHookInstaller;
using hooktest::HookTestEnv;
using platform::Json;

// Relative to the test's root: the env helpers take it as it stands, while the purge is handed the
// full path from env.path.
constexpr const char* kSettings = ".claude/settings.json";

// Covers the three shapes a legacy command can be found in: beside a foreign entry in one group,
// alone in its group, and directly in an event's list without an inner hooks array.
TEST(LegacyHookPurge, RemovesOnlyLegacyInnerEntriesUnderEveryEvent) {
    HookTestEnv env;
    const std::string legacy = "~/.tovrel/bin/tovrel-agent-hook.sh working";
    // Lives in the same bin folder as the legacy script, so a match on the folder alone would
    // wrongly remove it.
    const std::string current = "'/h/.tovrel/bin/tovrel-source-hook-claude-code-cli.sh' waiting";
    const std::string original = R"({"model": "x", "hooks": {
      "Stop": [{"matcher": "m", "hooks": [{"type": "command", "command": ")" + legacy + R"("},
                                          {"type": "command", "command": "mine"}]},
               {"matcher": "", "hooks": [{"type": "command", "command": ")" + current + R"("}]}],
      "SomeOldEvent": [{"matcher": "", "hooks": [{"type": "command", "command": ")" + legacy + R"("}]}],
      "Notification": [{"matcher": "", "hooks": []}, {"command": ")" + legacy + R"("}]}})";
    env.write(kSettings, original, 0600);

    EXPECT_TRUE(H::purgeLegacyAgentHooks(env.path(kSettings)));
    // Stop's first group goes from two inner entries to one and keeps its matcher "m".
    // SomeOldEvent loses its only entry, then its emptied group, and then its key. Comparing
    // parsed values leaves the layout of the rewritten file free, whereas the backup below must
    // match byte for byte.
    Json expected = Json::parse(R"({"model": "x", "hooks": {
      "Stop": [{"matcher": "m", "hooks": [{"type": "command", "command": "mine"}]},
               {"matcher": "", "hooks": [{"type": "command", "command": ")" + current + R"("}]}],
      "Notification": [{"command": ")" + legacy + R"("}]}})");
    EXPECT_EQ(Json::parse(env.read(kSettings)), expected)
        << "a direct entry is not a group's inner entry and stays; the empty group goes with the rewrite";
    EXPECT_EQ(env.read(".claude/settings.json.tovrel.bak"), original);
    EXPECT_EQ(env.mode(kSettings), 0600u);

    // The direct Notification entry still names the legacy script, yet it must not count as a
    // find, or every launch would rewrite the file.
    EXPECT_FALSE(H::purgeLegacyAgentHooks(env.path(kSettings))) << "a second run finds nothing";
}

TEST(LegacyHookPurge, WithoutLegacyEntriesNothingIsWritten) {
    HookTestEnv env;
    EXPECT_FALSE(H::purgeLegacyAgentHooks(env.path(kSettings)));
    EXPECT_FALSE(env.exists(".claude")) << "no file is created";

    const std::string text = R"({"hooks": {"Stop": [{"matcher": "", "hooks": []}]}})";
    env.write(kSettings, text);
    EXPECT_FALSE(H::purgeLegacyAgentHooks(env.path(kSettings)));
    EXPECT_EQ(env.read(kSettings), text) << "dropping an empty group alone is no reason to rewrite";
    EXPECT_FALSE(env.exists(".claude/settings.json.tovrel.bak"));

    // Text that does not parse throws instead of returning false, so a caller can tell an
    // unreadable configuration from one with nothing to purge.
    env.write(kSettings, "{broken");
    EXPECT_THROW(H::purgeLegacyAgentHooks(env.path(kSettings)), H::InvalidConfigError);
}

TEST(LegacyHookPurge, LaunchPurgeDeletesTheLegacyItemsAndReportsNothing) {
    HookTestEnv env;
    // Valid JSON, but an array with no hooks object to search. The launch purge must get past it
    // without throwing, leave its bytes alone and still delete the files.
    env.write(kSettings, "[1]");
    env.write(".tovrel/bin/tovrel-agent-hook.sh", "#!/bin/sh\n", 0755);
    env.write(".tovrel/bin/tovrel-source-hook.sh", "#!/bin/sh\n", 0755);
    env.write(".tovrel/active/session-1", "active\n");
    env.write(".tovrel/watch.json", "{}");
    // Each source has an active folder of its own; only the one directly under .tovrel is legacy.
    env.write(".tovrel/sources/claude-code-cli/active/s1", "active\n");

    EXPECT_NO_THROW(H::purgeLegacyAgentArtifactsIfNeeded());
    EXPECT_FALSE(env.exists(".tovrel/bin/tovrel-agent-hook.sh"));
    EXPECT_FALSE(env.exists(".tovrel/active"));
    EXPECT_FALSE(env.exists(".tovrel/watch.json"));
    EXPECT_TRUE(env.exists(".tovrel/bin/tovrel-source-hook.sh"));
    EXPECT_TRUE(env.exists(".tovrel/sources/claude-code-cli/active/s1"));
    EXPECT_EQ(env.read(kSettings), "[1]");
    EXPECT_NO_THROW(H::purgeLegacyAgentArtifactsIfNeeded()) << "a second launch finds nothing";
}

}  // namespace
