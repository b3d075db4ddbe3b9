// The event names and actions each tool is given, written out here by hand rather than taken from
// the table the code uses, and checked against what installing really writes: a misspelt event
// name would make a tool never call its hook, and only a literal list catches it.

#include "sources/ActivitySourceHookInstaller.h"
#include "tests/hooks/support/HookTestEnv.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "sources/BundledSources.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace H = ActivitySourceHookInstaller;
using hooktest::HookTestEnv;
using platform::Json;
using Events = std::vector<std::pair<std::string, std::string>>;

const std::map<std::string, Events>& expectedTables() {
    static const std::map<std::string, Events> tables = {
        {"Claude",
         {{"UserPromptSubmit", "turn-start"}, {"PreToolUse", "tool-begin"}, {"PostToolUse", "tool-end"},
          {"PostToolUseFailure", "tool-end"}, {"PermissionRequest", "waiting"}, {"PermissionDenied", "waiting"},
          {"StopFailure", "waiting"}, {"SessionStart", "waiting"}, {"Notification", "waiting"}, {"Stop", "waiting"},
          {"Interrupt", "waiting"}, {"SessionEnd", "stop"}}},
        {"Codex",
         {{"SessionStart", "waiting"}, {"UserPromptSubmit", "turn-start"}, {"PreToolUse", "tool-begin"},
          {"PostToolUse", "tool-end"}, {"SubagentStart", "active"}, {"SubagentStop", "active"},
          {"PreCompact", "active"}, {"PostCompact", "active"}, {"PermissionRequest", "waiting"}, {"Stop", "waiting"},
          {"Interrupt", "waiting"}, {"SessionEnd", "stop"}}},
        {"Gemini",
         {{"SessionStart", "waiting"}, {"BeforeAgent", "turn-start"}, {"BeforeTool", "tool-begin"},
          {"AfterTool", "tool-end"}, {"AfterAgent", "waiting"}, {"Notification", "waiting"}, {"SessionEnd", "stop"}}},
        {"Qwen",
         {{"SessionStart", "waiting"}, {"UserPromptSubmit", "turn-start"}, {"PreToolUse", "tool-begin"},
          {"PostToolUse", "tool-end"}, {"PostToolUseFailure", "tool-end"}, {"SubagentStart", "active"},
          {"SubagentStop", "active"}, {"Notification", "waiting"}, {"PermissionRequest", "waiting"},
          {"Stop", "waiting"}, {"StopFailure", "waiting"}, {"SessionEnd", "stop"}}},
        {"Cursor",
         {{"sessionStart", "waiting"}, {"beforeSubmitPrompt", "turn-start"}, {"preToolUse", "tool-begin"},
          {"postToolUse", "tool-end"}, {"postToolUseFailure", "tool-end"}, {"subagentStart", "active"},
          {"subagentStop", "active"}, {"afterAgentThought", "active"}, {"afterAgentResponse", "waiting"},
          {"stop", "stop"}, {"sessionEnd", "stop"}}},
        // Copilot has no "permissionRequest": it is sent after every preToolUse, asked or not.
        {"Copilot",
         {{"sessionStart", "waiting"}, {"userPromptSubmitted", "turn-start"}, {"preToolUse", "tool-begin"},
          {"postToolUse", "tool-end"}, {"postToolUseFailure", "tool-end"}, {"subagentStart", "active"},
          {"subagentStop", "active"}, {"agentStop", "waiting"}, {"errorOccurred", "waiting"},
          {"notification", "waiting"}, {"sessionEnd", "stop"}}},
        {"OpenCode",
         {{"session.created", "waiting"}, {"session.idle", "waiting"}, {"session.deleted", "stop"},
          {"tool.execute.before", "tool-begin"}, {"tool.execute.after", "tool-end"}, {"message.updated", "active"},
          {"message.part.updated", "active"}}},
    };
    return tables;
}

// Event to action, as a tool would read them from what was written: each of our commands is the
// quoted wrapper path, a space and the action.
std::map<std::string, std::string> writtenEvents(const BundledSource& row, const std::string& base) {
    const Json doc = *platform::parseJson(platform::Files::read(H::configURL(row)).value_or("{}"));
    std::map<std::string, std::string> out;
    for (const auto& [event, list] : doc["hooks"].items()) {
        for (const auto& item : list) {
            // Grouped files hold our command inside a group's "hooks"; flat and own files hold it directly.
            const Json entries = item.contains("hooks") ? item["hooks"] : Json::array({item});
            for (const auto& entry : entries) {
                const std::string command = entry.value("command", "");
                if (command.rfind(base + " ", 0) == 0) out[event] = command.substr(base.size() + 1);
            }
        }
    }
    return out;
}

TEST(HookEventTables, EveryToolGetsExactlyItsEvents) {
    ASSERT_EQ(BundledSources::reported().size(), expectedTables().size());
    for (const auto& row : BundledSources::reported()) {
        SCOPED_TRACE(row.key);
        ASSERT_TRUE(expectedTables().contains(row.key));
        const Events& expected = expectedTables().at(row.key);
        EXPECT_EQ(row.events.size(), expected.size());
        for (size_t i = 0; i < std::min(row.events.size(), expected.size()); ++i) {
            EXPECT_EQ(row.events[i].event, expected[i].first) << "entry " << i;
            EXPECT_EQ(row.events[i].state, expected[i].second) << expected[i].first;
        }

        HookTestEnv env;
        const std::string dest = H::scriptDestURL();
        H::installSource(row, dest, H::configURL(row));
        if (row.adapter == HookAdapter::ownPlugin) {
            // The plug-in's event names are its own code, not a configuration file's.
            const std::string text = platform::Files::read(H::configURL(row)).value_or("");
            for (const auto& [event, action] : expected) {
                EXPECT_NE(text.find("\"" + event + "\""), std::string::npos) << event;
                EXPECT_NE(text.find("\"" + action + "\""), std::string::npos) << action;
            }
            continue;
        }
        std::map<std::string, std::string> want(expected.begin(), expected.end());
        EXPECT_EQ(writtenEvents(row, H::hookCommandBase(row, dest)), want);
    }
}

}  // namespace
