// For every built-in AI tool: install into a configuration that already holds the user's own
// entries, see it connected, break it by hand, repair it, remove it. The user's entries must come
// back as they were and a private file must stay private.

#include "sources/ActivitySourceHookInstaller.h"
#include "sources/BundledSources.h"
#include "tests/hooks/support/HookTestEnv.h"

#include "platform/Files.h"
#include "platform/Json.h"

#include <gtest/gtest.h>

namespace {

namespace H = ActivitySourceHookInstaller;
using hooktest::HookTestEnv;
using platform::Json;

// One tool's starting state. For tools with a shared configuration, `userFile` is the very file
// the installer edits. For the others it lies beside the installer's file and must never change.
struct ToolFixture {
    const char* key;
    // The user's own configuration (shared files) or a file of the user's beside the program's own
    // file (own-file tools).
    const char* userFile;
    // After removal this is compared as parsed JSON for shared files and byte for byte for
    // own-file tools.
    const char* userText;
};

// The order must match `BundledSources::reported()`, as the last test compares the two by index.
// Several samples hold user entries under events we also hook, such as Claude's Stop, and Claude's
// has one under an event we do not, MyEvent, so both merging and leaving alone are tried.
const ToolFixture kTools[] = {
    {"Claude", ".claude/settings.json", R"J({
  "model": "opus",
  "permissions": {"allow": ["Bash(ls:*)"]},
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "/usr/local/bin/audit.sh"}]}],
    "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "say done", "timeout": 5}]}],
    "MyEvent": [{"matcher": "", "hooks": [{"type": "command", "command": "echo hi"}]}]
  },
  "apiKeyHelper": "/Users/me/bin/key.sh"
})J"},
    {"Codex", ".codex/hooks.json", R"J({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify-send codex"}]}]}})J"},
    {"Gemini", ".gemini/settings.json", R"J({"theme": "Dracula", "hooks": {"BeforeTool": [{"matcher": "run_shell_command",
      "hooks": [{"type": "command", "command": "~/bin/check.sh", "timeout": 5000}]}]}, "ratio": 0.5})J"},
    {"Qwen", ".qwen/settings.json", R"J({"hooks": {"SessionStart": [{"matcher": "", "hooks": [{"type": "command",
      "command": "date >> ~/qwen.log"}]}]}, "ui": {"theme": "light"}})J"},
    {"Cursor", ".cursor/hooks.json", R"J({"version": 2, "hooks": {"stop": [{"command": "./hooks/audit.sh"}],
      "beforeShellExecution": [{"command": "./guard.sh", "timeout": 3}]}})J"},
    {"Copilot", ".copilot/hooks/mine.json", R"J({"version": 1, "hooks": {"sessionStart": [{"type": "command", "command": "x"}]}})J"},
    {"OpenCode", ".config/opencode/plugins/mine.js", "export const Mine = async () => ({});\n"},
};

// True for the two adapters whose configuration file is written entirely by the installer, so it
// can be compared, replaced and deleted as a whole.
bool ownsWholeFile(const BundledSource& row) {
    return row.adapter == HookAdapter::ownFile || row.adapter == HookAdapter::ownPlugin;
}

// Takes the program's group away from one event, as a user tidying the file might.
void breakByHand(const BundledSource& row) {
    const std::string config = H::configURL(row);
    if (ownsWholeFile(row)) {
        // The added line makes Copilot's JSON invalid but leaves OpenCode's JavaScript valid, and
        // both must still be seen as needing repair.
        platform::Files::writeAtomically(config, *platform::Files::read(config) + "// edited\n");
        return;
    }
    Json doc = *platform::parseJson(*platform::Files::read(config));
    // Our entry is the last in the list, after the user's. For Qwen the first event is
    // SessionStart, where the user has one entry, so index 1 is erased and index 0 stays. For
    // Claude it is UserPromptSubmit, where ours is alone, and an empty list is left.
    doc["hooks"][row.events.front().event].erase(doc["hooks"][row.events.front().event].size() - 1);
    platform::Files::writeAtomically(config, platform::writeJson(doc, {.pretty = true}));
}

class HookRoundTrip : public ::testing::TestWithParam<ToolFixture> {};

TEST_P(HookRoundTrip, UserEntriesAndModeSurviveInstallRepairRemove) {
    HookTestEnv env;
    const ToolFixture& tool = GetParam();
    const BundledSource& row = hooktest::row(tool.key);
    const std::string config = H::configURL(row);
    env.write(tool.userFile, tool.userText, 0600);
    env.setAuto(true);
    env.setConsent(true);
    env.trust(row.key);

    ASSERT_NO_THROW(H::install(true));
    EXPECT_EQ(H::hookHealth(row.key), H::HookHealth::connected);
    EXPECT_TRUE(H::unhealthyDisplayNames(true).empty());
    // The installer created this file itself, so it gets the private mode here. The mode check
    // after the repair then means the same for both kinds of tool.
    if (ownsWholeFile(row)) platform::Files::setMode(config, 0600);
    EXPECT_EQ(env.mode(tool.userFile), 0600u);

    breakByHand(row);
    EXPECT_EQ(H::hookHealth(row.key), H::HookHealth::needsRepair);
    EXPECT_EQ(H::repairIfNeeded(), std::vector<std::string>{row.displayName});
    EXPECT_EQ(H::hookHealth(row.key), H::HookHealth::connected);
    EXPECT_EQ(platform::Files::attributes(config)->mode, 0600u) << "a rewrite must keep the file's mode";
    EXPECT_TRUE(H::repairIfNeeded().empty()) << "nothing left to repair";

    ASSERT_NO_THROW(H::uninstall());
    EXPECT_FALSE(H::isHookInstalled(row.key));
    // Auto is still on, so a removed hook is reported as needing repair and not as off.
    EXPECT_EQ(H::hookHealth(row.key), H::HookHealth::needsRepair);
    EXPECT_EQ(env.mode(tool.userFile), 0600u);
    if (ownsWholeFile(row)) {
        EXPECT_FALSE(platform::Files::exists(config));
        EXPECT_EQ(env.read(tool.userFile), tool.userText) << "the user's own file is never touched";
    } else {
        // Parsing first ignores changes in layout. An empty list left behind for one of our events
        // would still make the two differ, so removal has to drop the events it added.
        EXPECT_EQ(*platform::parseJson(env.read(tool.userFile)), *platform::parseJson(tool.userText));
    }
}

// The key becomes the test's name suffix, so it may hold only letters, digits and underscores, as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(EveryBuiltInTool, HookRoundTrip, ::testing::ValuesIn(kTools),
                         [](const auto& info) { return std::string(info.param.key); });

TEST(HookRoundTrip, CoversEveryReportedRow) {
    // The sizes must agree before the loop, which indexes both tables with the same number.
    ASSERT_EQ(BundledSources::reported().size(), std::size(kTools));
    for (size_t i = 0; i < std::size(kTools); ++i) EXPECT_EQ(BundledSources::reported()[i].key, kTools[i].key);
}

}  // namespace
