// Real Copilot and Gemini sessions replayed against the monitor: each hook's receipt write and each
// line of the tool's own log, in the order and at the moments they happened, on the virtual clock.
// At every poll the session must be what the user wants of the Mac (held while it works, free while
// it waits, gone once it ended), and the working flag must drop, starting the grace, within a poll
// of what paused the work. A hook writes its receipt at some moment while it runs: each recording is
// replayed with every write at its hook's start and again at its end. The logs are those of
// tests/receipts/fixtures, whose READMEs say what the user did in each run.
#include "sources/ActivitySourceMonitor.h"
#include "sources/BundledSources.h"
#include "sources/SessionLog.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "tests/receipts/support/ReceiptFixture.h"
#include "tests/receipts/support/SessionReplay.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using platform::Json;



// A hook of a tool whose log does not record its hooks (Gemini): when it ran, and its event.
struct HookAt {
    std::string when;
    std::string event;
};

struct Recording {
    std::string file;  // under the fixtures folder
    std::string key;   // the built-in source
    std::vector<HookAt> hooks;  // none: the log's own hook.end records say when each hook ran
    std::vector<Phase> phases;
    double linger;  // seconds replayed after the last step
};

// The text at a JSON pointer, or "".
std::string text(const Json& value, const char* pointer) {
    const Json::json_pointer at(pointer);
    return value.contains(at) && value.at(at).is_string() ? value.at(at).get<std::string>() : "";
}

void PrintTo(const Recording& run, std::ostream* os) { *os << run.file; }

// When, while its hook runs, a hook's receipt write lands.
enum class Write { atHookStart, atHookEnd };
void PrintTo(Write w, std::ostream* os) {
    *os << (w == Write::atHookStart ? "written at the hook's start" : "written at its end");
}

struct Step {
    double at = 0;
    std::string label;
    std::optional<std::string> line;  // appended to the log
    std::optional<std::string> hook;  // the hook's state word
};

class SessionLogReplayTest : public ReceiptFixture, public ::testing::WithParamInterface<std::tuple<Recording, Write>> {
protected:
    const Recording& recording() { return std::get<0>(GetParam()); }
    const BundledSource& row() { return *BundledSources::sourceForKey(recording().key); }

    std::optional<std::string> stateWord(const std::string& event) {
        for (const auto& e : row().events)
            if (e.event == event) return e.state;
        return std::nullopt;
    }

    std::vector<Step> steps() {
        const Recording& run = recording();
        const char* written = std::get<1>(GetParam()) == Write::atHookStart ? "hook.start" : "hook.end";
        std::vector<Step> out;
        std::ifstream in(std::string(RECEIPTS_FIXTURES_DIR) + "/" + run.file);
        EXPECT_TRUE(in) << run.file;
        double last = 0;
        for (std::string line; std::getline(in, line);) {
            auto record = platform::parseJson(line);
            EXPECT_TRUE(record && record->is_object()) << line;
            if (!record) continue;
            const Json& r = *record;
            // Gemini's session lines carry their moment under other keys.
            std::optional<double> at;
            for (const char* pointer : {"/timestamp", "/$set/lastUpdated", "/startTime"})
                if (!at) at = SessionLog::parseTimestamp(text(r, pointer));
            const double when = at ? *at : last;
            last = when;
            const std::string type = text(r, "/type");
            out.push_back({when, type, line, std::nullopt});
            if (type == written && run.hooks.empty()) {
                const std::string event = text(r, "/data/hookType");
                if (auto word = stateWord(event)) out.push_back({when, "hook:" + event, std::nullopt, *word});
            }
        }
        for (const auto& h : run.hooks) {
            auto word = stateWord(h.event);
            EXPECT_TRUE(word) << h.event;
            out.push_back({*SessionLog::parseTimestamp(h.when), "hook:" + h.event, std::nullopt, word.value_or("")});
        }
        std::stable_sort(out.begin(), out.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
        return out;
    }

    // The hook's write, as the shared hook script leaves the receipt (resources/tovrel-source-hook.sh).
    void hook(const std::string& word) {
        const double now = clock().wallNow();
        const std::string tools = receipt + ".tools";
        if (word == "stop") {
            Files::removeItem(receipt);
            Files::removeItem(tools);
            return;
        }
        if (word == "tool-end") {
            if (auto names = Files::list(tools); !names.empty()) Files::removeItem(tools + "/" + names.front());
            // A heartbeat only, at the start of its second.
            if (Files::exists(receipt)) Files::setModificationTime(receipt, std::floor(now));
            return;
        }
        // The tools an interrupted turn left, written two seconds or more before the turn's start.
        if (word == "turn-start")
            for (const auto& name : Files::list(tools)) {
                const std::string entry = tools + "/" + name;
                if (Files::attributes(entry)->modificationTime <= now - 2) Files::removeItem(entry);
            }
        if (word == "tool-begin") {
            Files::createDirectories(tools, 0700);
            const std::string entry = tools + "/tool-" + std::to_string(++tools_);
            Files::writeAtomically(entry, "");
            Files::setModificationTime(entry, now);
        }
        Files::writeAtomically(receipt, std::string(word == "waiting" ? "waiting" : "active") + "\npid=" +
                                            std::to_string(::getpid()) + "\ntx=" + log + "\nsince=" +
                                            std::to_string(static_cast<long long>(std::floor(now))) + "\n");
        Files::setModificationTime(receipt, now);
    }

    void append(const std::string& line) {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << line << "\n";
    }


    std::string receipt, log;
    int tools_ = 0;
};

TEST_P(SessionLogReplayTest, TheMacFollowsTheSession) {
    const Recording& run = recording();
    const std::vector<Step> all = steps();
    ASSERT_FALSE(all.empty());

    const std::string slug = row().slug;
    recipe(slug, run.key);
    trust(run.key);
    Files::createDirectories(sourcesDir() + "/" + slug + "/active", 0700);
    receipt = sourcesDir() + "/" + slug + "/active/s1";
    log = home() + "/logs/" + slug + "/events.jsonl";
    Files::createDirectories(Files::dirName(log), 0700);

    // The monitor starts between two of the log's milliseconds, so no poll falls on a step.
    const double start = all.front().at - 0.2504;
    clock().jumpWall(start - clock().wallNow());
    ActivitySourceMonitor monitor;
    monitor.settleNs = 0;
    monitor.procStartTime = [start](std::int32_t) { return std::optional<double>(start - 60); };
    std::vector<SeenPoll> polls;
    std::vector<std::pair<double, bool>> flips;
    monitor.onEvaluate = [&] { polls.push_back({clock().wallNow(), monitor.isAnySourceWorking(), monitor.snapshotSessions()}); };
    monitor.onChange = [&](bool on) { flips.emplace_back(clock().wallNow(), on); };
    monitor.start();
    monitor.isAnySourceWorking();
    clock().runDue();

    // Where each phase begins.
    std::vector<Bound> bounds;
    for (const auto& phase : run.phases) {
        int seen = 0;
        auto it = std::find_if(all.begin(), all.end(), [&](const Step& s) { return s.label == phase.label && ++seen == phase.occurrence; });
        ASSERT_NE(it, all.end()) << phase.label << " #" << phase.occurrence;
        bounds.push_back(Bound{it->at, phase.expect, 0});
    }
    ASSERT_TRUE(std::is_sorted(bounds.begin(), bounds.end(), [](auto& a, auto& b) { return a.at < b.at; }));

    for (const Step& step : all) {
        if (step.at > clock().wallNow()) clock().advance(step.at - clock().wallNow());
        if (step.line) append(*step.line);
        if (step.hook) hook(*step.hook);
    }
    clock().advance(run.linger);
    monitor.stop();
    monitor.isAnySourceWorking();
    clock().runDue();

    // Every poll as its phase wants it: the flag, and the one session as the menu lists it.
    size_t checked = 0;
    const std::vector<std::string> wrong = wrongPolls(polls, bounds, start, checked);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << checked << " polls wrong, the first at " << (wrong.empty() ? "" : wrong.front());
    EXPECT_GT(checked, 0u);

    // The flag flips within a poll of each change between working and not, so the grace starts
    // there; flips in a phase that may go either way are left out.
    std::vector<std::pair<double, bool>> expected;
    bool working = false;
    for (const Bound& b : bounds)
        if (b.expect != Expect::any && (b.expect == Expect::working) != working) {
            working = !working;
            expected.emplace_back(b.at, working);
        }
    std::vector<std::pair<double, bool>> seen;
    for (const auto& flip : flips) {
        bool inAny = false;
        for (size_t i = 0; i < bounds.size(); ++i)
            if (bounds[i].expect == Expect::any && flip.first > bounds[i].at &&
                (i + 1 == bounds.size() || flip.first <= bounds[i + 1].at + ActivitySourceMonitor::POLL_SECS))
                inAny = true;
        if (!inAny) seen.push_back(flip);
    }
    auto list = [&](const std::vector<std::pair<double, bool>>& flips) {
        std::string text;
        for (const auto& [at, on] : flips) text += (on ? " on at " : " off at ") + ::testing::PrintToString(at - start);
        return text;
    };
    ASSERT_EQ(seen.size(), expected.size()) << "flips:" << list(seen) << "; wanted within a poll of:" << list(expected);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, expected[i].second) << "flips:" << list(seen);
        EXPECT_TRUE(seen[i].first > expected[i].first &&
                    seen[i].first <= expected[i].first + ActivitySourceMonitor::POLL_SECS)
            << "flips:" << list(seen) << "; wanted within a poll of:" << list(expected);
    }
}

using E = Expect;

const Recording kRuns[] = {
    {"copilot-events/print.jsonl", "Copilot", {},
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"hook:agentStop", 1, E::waiting},
      {"hook:sessionEnd", 1, E::gone}},
     5},
    // The question is answered before a poll can tell; the approved tool is held.
    {"copilot-events/tui-approve.jsonl", "Copilot", {},
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"permission.requested", 1, E::any},
      {"permission.completed", 1, E::working}, {"hook:agentStop", 1, E::waiting}, {"hook:sessionEnd", 1, E::gone}},
     5},
    // Free while the question waits 8 minutes, held again from the approval on.
    {"copilot-events/tui-ask-wait-approve.jsonl", "Copilot", {},
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"permission.requested", 1, E::waiting},
      {"permission.completed", 1, E::working}, {"hook:agentStop", 1, E::waiting}, {"hook:sessionEnd", 1, E::gone}},
     5},
    // Free while the question waits, and after its cancel.
    {"copilot-events/tui-ask-wait.jsonl", "Copilot", {},
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"permission.requested", 1, E::waiting},
      {"hook:sessionEnd", 1, E::gone}},
     5},
    // Ctrl+C during the tool fires no hook; the grace starts at the abort, with the TUI left open.
    {"copilot-events/tui-int-linger-C-c.jsonl", "Copilot", {},
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"abort", 1, E::waiting},
      {"hook:sessionEnd", 1, E::gone}},
     5},
    {"copilot-events/tui-C-c-long.jsonl", "Copilot", {},
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"abort", 1, E::waiting},
      {"hook:userPromptSubmitted", 2, E::working}, {"hook:agentStop", 1, E::waiting}, {"hook:sessionEnd", 1, E::gone}},
     5},
    // Escape lets the tool finish: held until the turn's end, then as a normal turn.
    {"copilot-events/tui-Escape-long.jsonl", "Copilot", {},
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"hook:agentStop", 1, E::waiting},
      {"hook:userPromptSubmitted", 2, E::working}, {"hook:agentStop", 2, E::waiting}, {"hook:sessionEnd", 1, E::gone}},
     5},
    // Gemini's log records no hook: their moments are read off the log's records.
    {"gemini-chats/print.jsonl", "Gemini",
     {{"2026-12-16T17:15:33.830Z", "SessionStart"}, {"2026-12-16T17:15:34.790Z", "BeforeAgent"},
      {"2026-12-16T17:15:35.360Z", "BeforeTool"}, {"2026-12-16T17:15:44.270Z", "AfterTool"},
      {"2026-12-16T17:15:44.310Z", "AfterAgent"}},
     {{"hook:SessionStart", 1, E::waiting}, {"hook:BeforeAgent", 1, E::working}, {"hook:AfterAgent", 1, E::waiting}}, 5},
    // Escape during the tool: AfterTool comes after the cancel, and no AfterAgent; the TUI stays
    // open for 17 minutes.
    {"gemini-chats/tui-linger-s60.jsonl", "Gemini",
     {{"2026-12-16T17:28:02.300Z", "SessionStart"}, {"2026-12-16T17:28:06.760Z", "BeforeAgent"},
      {"2026-12-16T17:28:07.000Z", "BeforeTool"}, {"2026-12-16T17:28:31.000Z", "AfterTool"}},
     {{"hook:SessionStart", 1, E::waiting}, {"hook:BeforeAgent", 1, E::working}, {"info", 1, E::waiting}}, 17 * 60},
};

// A recording whose log tells when each hook ran is replayed with the writes at either end of the
// hooks; one whose hooks are given at a moment each (Gemini's), once.
std::vector<std::tuple<Recording, Write>> replays() {
    std::vector<std::tuple<Recording, Write>> out;
    for (const Recording& run : kRuns) {
        if (run.hooks.empty()) out.emplace_back(run, Write::atHookStart);
        out.emplace_back(run, Write::atHookEnd);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SessionLogReplayTest, ::testing::ValuesIn(replays()), [](const auto& info) {
    std::string name = std::get<0>(info.param).file;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    if (std::get<0>(info.param).hooks.empty())
        name += std::get<1>(info.param) == Write::atHookStart ? "_writtenAtHookStart" : "_writtenAtHookEnd";
    return name;
});

}  // namespace
