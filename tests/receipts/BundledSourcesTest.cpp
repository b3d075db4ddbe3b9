// The built-in source table: its shape and the key lookups.
#include "sources/BundledSources.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> keys(const std::vector<BundledSource>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.key);
    return out;
}

std::string stateOf(const BundledSource& row, const std::string& event) {
    for (const auto& e : row.events)
        if (e.event == event) return e.state;
    return "";
}

TEST(BundledSources, RowsInTableOrderAndFilteredLists) {
    using V = std::vector<std::string>;
    EXPECT_EQ(keys(BundledSources::all()),
              (V{"Claude", "Codex", "Gemini", "Qwen", "Cursor", "Copilot", "OpenCode", "Ollama", "LM Studio"}));
    EXPECT_EQ(keys(BundledSources::reported()),
              (V{"Claude", "Codex", "Gemini", "Qwen", "Cursor", "Copilot", "OpenCode"}));
    EXPECT_EQ(keys(BundledSources::observed()), (V{"Ollama", "LM Studio"}));
    // Handed out as the same stored value each time.
    EXPECT_EQ(&BundledSources::all(), &BundledSources::all());
    EXPECT_EQ(&BundledSources::reported().front(), &BundledSources::reported().front());

    for (const auto& row : BundledSources::all()) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(row.key, row.displayName);
        if (row.kind == BundledSourceKind::reported) {
            EXPECT_TRUE(row.adapter && row.configPath && !row.events.empty());
            EXPECT_FALSE(row.recipe);
        } else {
            EXPECT_TRUE(row.recipe);
            EXPECT_FALSE(row.adapter || row.configPath || !row.events.empty());
        }
    }
}

TEST(BundledSources, RowDetailsThatOtherPartsRelyOn) {
    const auto& all = BundledSources::all();
    EXPECT_EQ(all[0].slug, "claude-code-cli");
    EXPECT_EQ(all[8].slug, "lm-studio");
    EXPECT_EQ(all[5].configPath, ".copilot/hooks/tovrel.json");
    EXPECT_EQ(all[6].adapter, HookAdapter::ownPlugin);
    EXPECT_EQ(all[4].adapter, HookAdapter::mergeFlat);

    // Only "Claude" carries a retired event, and it installs no entry for it.
    for (const auto& row : all) {
        if (row.key == "Claude") {
            EXPECT_EQ(row.retiredEvents, std::vector<std::string>{"SubagentStop"});
            EXPECT_EQ(stateOf(row, "SubagentStop"), "");
        } else {
            EXPECT_TRUE(row.retiredEvents.empty()) << row.key;
        }
    }
    // Claude, Codex and Qwen sessions end at SessionEnd only; an interrupted turn waits.
    for (const auto* row : {&all[0], &all[1], &all[3]}) {
        EXPECT_EQ(stateOf(*row, "Stop"), "waiting") << row->key;
        EXPECT_EQ(stateOf(*row, "SessionEnd"), "stop") << row->key;
        for (const auto& e : row->events) EXPECT_TRUE(e.state != "stop" || e.event == "SessionEnd") << row->key;
    }
    EXPECT_EQ(stateOf(all[0], "Interrupt"), "waiting");
    EXPECT_EQ(stateOf(all[1], "Interrupt"), "waiting");
    EXPECT_EQ(stateOf(all[4], "stop"), "stop");
    EXPECT_EQ(stateOf(all[6], "session.deleted"), "stop");
    EXPECT_EQ(all[0].events.size(), 12u);
    // Copilot sends "permissionRequest" after every preToolUse, asked or not: it is no event of its
    // row, so a running tool stays working.
    EXPECT_EQ(all[5].events.size(), 11u);
    EXPECT_EQ(stateOf(all[5], "permissionRequest"), "");

    // OpenCode is the one reported row without transcript folders.
    for (const auto& row : BundledSources::reported())
        EXPECT_EQ(row.transcriptFolders.empty(), row.key == "OpenCode") << row.key;

    const auto& ollama = *all[7].recipe;
    EXPECT_EQ(ollama.type, "process");
    EXPECT_EQ(ollama.match, "ollama");
    EXPECT_EQ(ollama.minCpu, 8);
    EXPECT_EQ(ollama.freshSecs, 0);
    const auto& lm = *all[8].recipe;
    EXPECT_EQ(lm.type, "logPattern");
    EXPECT_FALSE(lm.match);
    EXPECT_EQ(lm.path, "~/.lmstudio/server-logs/*/*.log");
    EXPECT_EQ(lm.idlePattern, "all slots are idle");
    EXPECT_EQ(lm.freshSecs, 45);
}

TEST(BundledSources, LookupByKey) {
    struct Case {
        const char* text;
        const char* key;  // nullptr: no row
    } cases[] = {
        {"Claude", "Claude"},
        {"CLAUDE\n", "Claude"},
        {"  cOdEx \t", "Codex"},
        {"lm studio", "LM Studio"},
        {"lm-studio", nullptr},       // slugs are not keys
        {"LM  Studio", nullptr},      // inner white space is not collapsed
        {"codex-cli", nullptr},
        {"", nullptr},
        {" \n\t", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const BundledSource* byKey = BundledSources::sourceForKey(c.text);
        const BundledSource* byName = BundledSources::sourceNamed(c.text);
        EXPECT_EQ(byKey, byName);
        if (c.key) {
            ASSERT_NE(byKey, nullptr);
            EXPECT_EQ(byKey->key, c.key);
        } else {
            EXPECT_EQ(byKey, nullptr);
        }
    }
}

}  // namespace
