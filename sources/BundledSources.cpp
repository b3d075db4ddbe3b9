/*
 * Spells out the whole source table in code and hands out read-only views of it. makeTable builds
 * the rows once for all(), and rowsOfKind copies the rows of one kind out of that table for
 * reported() and observed(), so a first call of either also builds the table if nothing has yet.
 * sourceForKey scans the full table and returns a pointer into it. The order of the rows in
 * makeTable therefore decides the order of all three lists.
 */
#include "sources/BundledSources.h"

#include "platform/Text.h"

namespace BundledSources {
namespace {

// Rows are filled by position, in the member order of BundledSource, so a member added in the
// middle of that struct shifts the values here. An empty {} holds the place of a list a row does
// without. The members after recipe are set through t.back(), the row just pushed, so those lines
// must stay ahead of the next push_back.
std::vector<BundledSource> makeTable() {
    using K = BundledSourceKind;
    using A = HookAdapter;
    std::vector<BundledSource> t;
    // SubagentStop is retired in this row while other rows list it as a live event: a retired list
    // concerns its own row only.
    t.push_back({"Claude", "claude-code-cli", "Claude", K::reported, A::mergeGrouped, ".claude/settings.json",
                 {{"UserPromptSubmit", "turn-start"},
                  {"PreToolUse", "tool-begin"},
                  {"PostToolUse", "tool-end"},
                  {"PostToolUseFailure", "tool-end"},
                  {"PermissionRequest", "waiting"},
                  {"PermissionDenied", "waiting"},
                  {"StopFailure", "waiting"},
                  {"SessionStart", "waiting"},
                  {"Notification", "waiting"},
                  {"Stop", "waiting"},
                  // An interrupted turn sends neither PostToolUse nor Stop: without this a tool
                  // left in flight would keep the session working until the next prompt.
                  {"Interrupt", "waiting"},
                  {"SessionEnd", "stop"}},
                 {"SubagentStop"},
                 {".claude"}});
    // The bare .claude/settings.json is the project's file here, whereas the same text as
    // configPath above lies in the home folder, which this list has to write with "~/".
    t.back().settingsFiles = {"~/.claude/settings.json", ".claude/settings.json", ".claude/settings.local.json",
                              "/etc/claude-code/managed-settings.json", "/etc/claude-code/managed-settings.d/"};
    t.back().turnEndEvents = {"Stop"};
    t.back().hookTimeoutDefaultSecs = 600;
    t.push_back({"Codex", "codex-cli", "Codex", K::reported, A::mergeGrouped, ".codex/hooks.json",
                 {{"SessionStart", "waiting"},
                  {"UserPromptSubmit", "turn-start"},
                  {"PreToolUse", "tool-begin"},
                  {"PostToolUse", "tool-end"},
                  {"SubagentStart", "active"},
                  {"SubagentStop", "active"},
                  {"PreCompact", "active"},
                  {"PostCompact", "active"},
                  {"PermissionRequest", "waiting"},
                  {"Stop", "waiting"},
                  {"Interrupt", "waiting"},
                  {"SessionEnd", "stop"}},
                 {},
                 {".codex"}});
    t.back().settingsFiles = {"~/.codex/hooks.json", ".codex/hooks.json"};
    t.back().turnEndEvents = {"Stop"};
    t.back().hookTimeoutDefaultSecs = 600;
    t.push_back({"Gemini", "gemini-cli", "Gemini", K::reported, A::mergeGrouped, ".gemini/settings.json",
                 {{"SessionStart", "waiting"},
                  {"BeforeAgent", "turn-start"},
                  {"BeforeTool", "tool-begin"},
                  {"AfterTool", "tool-end"},
                  {"AfterAgent", "waiting"},
                  {"Notification", "waiting"},
                  {"SessionEnd", "stop"}},
                 {},
                 {".gemini"}});
    t.back().settingsFiles = {"~/.gemini/settings.json", ".gemini/settings.json", "/etc/gemini-cli/settings.json",
                              "/etc/gemini-cli/system-defaults.json"};
    // This has to be the tool's own name for the event, as listed above; Stop, which other rows
    // use, is no event of this one.
    t.back().turnEndEvents = {"AfterAgent"};
    // With this unit a configured 5000 means 5 seconds. hookTimeoutDefaultSecs is held in seconds
    // already, so it stays at 60 and needs no scaling.
    t.back().hookTimeoutUnitSecs = 0.001;  // milliseconds
    t.push_back({"Qwen", "qwen-code", "Qwen", K::reported, A::mergeGrouped, ".qwen/settings.json",
                 {{"SessionStart", "waiting"},
                  {"UserPromptSubmit", "turn-start"},
                  {"PreToolUse", "tool-begin"},
                  {"PostToolUse", "tool-end"},
                  {"PostToolUseFailure", "tool-end"},
                  {"SubagentStart", "active"},
                  {"SubagentStop", "active"},
                  {"Notification", "waiting"},
                  {"PermissionRequest", "waiting"},
                  {"Stop", "waiting"},
                  {"StopFailure", "waiting"},
                  {"SessionEnd", "stop"}},
                 {},
                 {".qwen"}});
    t.back().settingsFiles = {"~/.qwen/settings.json", ".qwen/settings.json", "/etc/qwen-code/settings.json",
                              "/etc/qwen-code/system-defaults.json"};
    t.back().turnEndEvents = {"Stop"};
    t.push_back({"Cursor", "cursor", "Cursor", K::reported, A::mergeFlat, ".cursor/hooks.json",
                 {{"sessionStart", "waiting"},
                  {"beforeSubmitPrompt", "turn-start"},
                  {"preToolUse", "tool-begin"},
                  {"postToolUse", "tool-end"},
                  {"postToolUseFailure", "tool-end"},
                  {"subagentStart", "active"},
                  {"subagentStop", "active"},
                  {"afterAgentThought", "active"},
                  {"afterAgentResponse", "waiting"},
                  {"stop", "stop"},
                  {"sessionEnd", "stop"}},
                 {},
                 {".cursor"}});
    // turnEndEvents stays empty for this row, so it names no event whose hooks could keep a turn
    // going.
    t.back().settingsFiles = {"~/.cursor/hooks.json", ".cursor/hooks.json"};
    t.push_back({"Copilot", "copilot-cli", "Copilot", K::reported, A::ownFile, ".copilot/hooks/tovrel.json",
                 {{"sessionStart", "waiting"},
                  {"userPromptSubmitted", "turn-start"},
                  {"preToolUse", "tool-begin"},
                  {"postToolUse", "tool-end"},
                  {"postToolUseFailure", "tool-end"},
                  {"subagentStart", "active"},
                  {"subagentStop", "active"},
                  {"agentStop", "waiting"},
                  {"errorOccurred", "waiting"},
                  // No "permissionRequest": Copilot sends it after every preToolUse, whether anyone is
                  // asked or not, and nothing once a tool is approved. As "waiting" it turned every
                  // running tool idle. A prompt nobody answers ends as any silent session does.
                  {"notification", "waiting"},
                  {"sessionEnd", "stop"}},
                 {},
                 {".copilot"}});
    // Both paths end in "/", so each stands for a folder of JSON files; the first one also holds
    // tovrel.json, the file named by configPath.
    t.back().settingsFiles = {"~/.copilot/hooks/", ".copilot/hooks/"};
    t.back().turnEndEvents = {"agentStop"};
    // The key differs but the unit stays one second, so a timeoutSec of 30 allows the same as
    // leaving it out.
    t.back().hookTimeoutKey = "timeoutSec";
    t.back().hookTimeoutDefaultSecs = 30;
    // The plug-in's own event names, not a configuration file's.
    t.push_back({"OpenCode", "opencode", "OpenCode", K::reported, A::ownPlugin,
                 ".config/opencode/plugins/tovrel.js",
                 {{"session.created", "waiting"},
                  {"session.idle", "waiting"},
                  {"session.deleted", "stop"},
                  {"tool.execute.before", "tool-begin"},
                  {"tool.execute.after", "tool-end"},
                  {"message.updated", "active"},
                  {"message.part.updated", "active"}}});
    // freshSecs plays no part for a process probe, so it is 0 rather than the default.
    t.push_back({"Ollama", "ollama", "Ollama", K::observed, std::nullopt, std::nullopt, {}, {}, {},
                 ObservedRecipe{.type = "process", .match = "ollama", .minCpu = 8, .freshSecs = 0}});
    t.push_back({"LM Studio", "lm-studio", "LM Studio", K::observed, std::nullopt, std::nullopt, {}, {}, {},
                 ObservedRecipe{.type = "logPattern",
                                .path = "~/.lmstudio/server-logs/*/*.log",
                                .activePattern = "processing task|n_decoded|print_timing",
                                .idlePattern = "all slots are idle",
                                .minCpu = 0,
                                .freshSecs = 45}});
    return t;
}

// Goes through all(), so makeTable and all() must not call reported() or observed(): that would
// re-enter a static still being built. The rows are copies, so a row's address here differs from
// its address in all(); compare keys, not pointers.
std::vector<BundledSource> rowsOfKind(BundledSourceKind kind) {
    std::vector<BundledSource> out;
    for (const auto& row : all())
        if (row.kind == kind) out.push_back(row);
    return out;
}

}  // namespace

const std::vector<BundledSource>& all() {
    static const std::vector<BundledSource> table = makeTable();
    return table;
}

const std::vector<BundledSource>& reported() {
    static const std::vector<BundledSource> rows = rowsOfKind(BundledSourceKind::reported);
    return rows;
}

const std::vector<BundledSource>& observed() {
    static const std::vector<BundledSource> rows = rowsOfKind(BundledSourceKind::observed);
    return rows;
}

const BundledSource* sourceForKey(std::string_view key) {
    // " LM STUDIO\n" becomes "lm studio" and finds the row "LM Studio", while "lm-studio" finds
    // nothing because it is that row's slug.
    const std::string wanted = platform::Text::lowercased(platform::Text::trimWhitespace(key));
    if (wanted.empty()) return nullptr;
    // The loop variable must stay a reference: its address is returned, and a copy would be gone
    // by then. The first match wins, so two keys that differ only in case would hide the later
    // row.
    for (const auto& row : all())
        if (platform::Text::lowercased(row.key) == wanted) return &row;
    return nullptr;
}

const BundledSource* sourceNamed(std::string_view name) { return sourceForKey(name); }

}  // namespace BundledSources
