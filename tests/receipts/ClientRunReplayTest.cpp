// Real runs of Copilot, Gemini and Claude Code (tests/receipts/fixtures/client-runs, whose README says
// what the user did in each) replayed in real time through the real hook script and the monitor:
// each hook with the payload the tool handed it, in its order and at its moment, and the tool's own
// log (where it keeps one that counts) written line by line at the moments its records give. Where
// an approved tool ran, a child of the client (this test, which runs the hooks as the tool does)
// lives while it did; where an earlier tool left a loop running in the background, a child of the
// client from then on starts a process of its own every few seconds. At every poll the session
// must be what the Mac should be (held while it works, free while it waits, gone once it ended), the
// working flag must flip, starting the grace, within a poll of what paused the work, and the receipt
// must name the log only where the tool gave it or the session id tells it.
#include "sources/ActivitySourceMonitor.h"
#include "sources/BundledSources.h"
#include "sources/SessionLog.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "tests/receipts/support/HookScriptFixture.h"
#include "tests/receipts/support/SessionReplay.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <csignal>
#include <fstream>
#include <unistd.h>

namespace {

namespace Files = platform::Files;
using platform::Json;



struct Recording {
    std::string folder;  // under fixtures/client-runs
    std::string key;     // the built-in source
    std::vector<Phase> phases;
    // Where the user approved a tool the tool asked about: ms after the first hook, as hooks.jsonl
    // counts them (Gemini's log records no approval), or the log record that says it; the approved
    // tool's process ends before the hook that tells of its end.
    std::optional<double> approvedAtMs = std::nullopt;
    std::string approvedBy = "";
    std::string approvedToolEnd = "";
    // The hook after which a background loop of the client runs, to the end of the run.
    std::string background = "";
};

void PrintTo(const Recording& run, std::ostream* os) { *os << run.folder; }

// A replay keeps the runs' moments except that it shortens each pause longer than this by whole
// seconds, so what falls in one second of the run falls in one second of the replay.
constexpr double kLongestPause = 3.0;
// Polls within this much of a phase's start are not judged (Phase::slack, at least this): a hook runs
// for a while before it writes.
constexpr double kHookSlack = 1.0;
// An approved tool shows once it has run a while, at the next poll.
constexpr double kApprovalSlack = ActivitySourceMonitor::APPROVED_TOOL_MIN_SECS + ActivitySourceMonitor::POLL_SECS + 1.0;

std::string isoMs(double t) {
    const auto secs = static_cast<std::time_t>(std::floor(t));
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  std::min(999, static_cast<int>(std::floor((t - std::floor(t)) * 1000 + 0.5))));
    return stamp;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

struct Step {
    double at = 0;  // in the run's own time
    std::string label;
    std::optional<Json> record;  // a line of the log
    std::optional<std::string> hook;  // the hook's state word
    std::string payload;
};

class ClientRunReplayTest : public HookScriptFixture, public ::testing::WithParamInterface<Recording> {
protected:
    const BundledSource& row() { return *BundledSources::sourceForKey(GetParam().key); }
    std::string dir() { return std::string(RECEIPTS_FIXTURES_DIR) + "/client-runs/" + GetParam().folder; }

    std::optional<std::string> stateWord(const std::string& event) {
        for (const auto& e : row().events)
            if (e.event == event) return e.state;
        return std::nullopt;
    }

    std::vector<Step> steps() {
        std::vector<Step> out;
        std::optional<double> first;
        std::ifstream hooks(dir() + "/hooks.jsonl");
        EXPECT_TRUE(hooks) << dir();
        for (std::string line; std::getline(hooks, line);) {
            // The recording's home folder is this test's.
            auto h = platform::parseJson(replaced(line, "/Users/dev", home()));
            EXPECT_TRUE(h && h->is_object()) << line;
            if (!h) continue;
            const Json& payload = (*h)["payload"];
            if (!first) {
                // Claude's payloads tell no time; its runs have no log to put in order with them.
                const Json& stamp = payload.value("timestamp", Json());
                first = stamp.is_number() ? stamp.get<double>() / 1000
                        : stamp.is_string() ? *SessionLog::parseTimestamp(stamp.get<std::string>())
                                            : 0;
            }
            const std::string event = (*h)["hook"].get<std::string>();
            // A hook the tool's configuration does not name never runs the script.
            if (auto word = stateWord(event))
                out.push_back({*first + (*h)["atMs"].get<double>() / 1000, "hook:" + event, std::nullopt, *word, payload.dump()});
        }
        const char* logName = GetParam().key == "Copilot" ? "/events.jsonl" : "/chat.jsonl";
        std::ifstream log(dir() + logName);
        EXPECT_EQ(bool(log), SessionLog::follows(row().slug)) << logName;
        double last = 0;
        for (std::string line; std::getline(log, line);) {
            auto r = platform::parseJson(line);
            EXPECT_TRUE(r && r->is_object()) << line;
            if (!r) continue;
            std::optional<double> at;
            for (const char* pointer : {"/timestamp", "/$set/lastUpdated", "/startTime"}) {
                const Json::json_pointer p(pointer);
                if (!at && r->contains(p) && r->at(p).is_string()) {
                    at = SessionLog::parseTimestamp(r->at(p).get<std::string>());
                }
            }
            last = at.value_or(last);
            out.push_back({last, r->value("type", ""), *r, std::nullopt, ""});
        }
        if (GetParam().approvedAtMs) out.push_back({*first + *GetParam().approvedAtMs / 1000, "approve", std::nullopt, std::nullopt, ""});
        std::stable_sort(out.begin(), out.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
        if (!GetParam().approvedBy.empty())
            for (size_t i = 0; i < out.size(); ++i)
                if (out[i].label == GetParam().approvedBy) {
                    out.insert(out.begin() + static_cast<long>(i) + 1, Step{out[i].at, "approve", std::nullopt, std::nullopt, ""});
                    break;
                }
        return out;
    }

    // The moment a log record of the run has in the replay, written as the tool writes it.
    static void restamp(Json& record, const std::string& stamp) {
        if (record.contains("timestamp") && record["timestamp"].is_string()) record["timestamp"] = stamp;
        if (record.contains("startTime")) record["startTime"] = stamp;
        if (record.contains("lastUpdated")) record["lastUpdated"] = stamp;
        if (record.contains("$set") && record["$set"].is_object() && record["$set"].contains("lastUpdated"))
            record["$set"]["lastUpdated"] = stamp;
    }

    void follow() {
        const double behind = platform::systemClock().wallNow() - clock().wallNow();
        if (behind > 0) clock().advance(behind);
    }
    void waitUntil(double realTime) {
        for (;;) {
            const double left = realTime - platform::systemClock().wallNow();
            if (left <= 0) break;
            ::usleep(static_cast<useconds_t>(std::min(left, 0.05) * 1e6));
            follow();
        }
        follow();
    }
};

TEST_P(ClientRunReplayTest, TheMacFollowsTheSession) {
    const Recording& run = GetParam();
    const std::vector<Step> all = steps();
    ASSERT_FALSE(all.empty());
    const std::string slug = row().slug;
    const std::string via = wrapperFor(run.key, slug, home() + "/" + row().transcriptFolders.front() + "/");
    trust(run.key);

    // Where the log is: the path the payloads give (Gemini's, in every one; Copilot's, in agentStop's
    // alone), which for Copilot is also the one its session id gives.
    std::string session, log;
    for (const Step& s : all) {
        if (!s.hook) continue;
        auto p = platform::parseJson(s.payload);
        for (const char* key : {"session_id", "sessionId"})
            if (p->contains(key)) session = (*p)[key].get<std::string>();
        for (const char* key : {"transcript_path", "transcriptPath"})
            if (p->contains(key)) log = (*p)[key].get<std::string>();
    }
    ASSERT_FALSE(session.empty());
    if (run.key == "Copilot") {
        const std::string own = home() + "/.copilot/session-state/" + session + "/events.jsonl";
        EXPECT_TRUE(log.empty() || log == own) << log;
        log = own;
    }
    ASSERT_FALSE(log.empty());
    Files::createDirectories(Files::dirName(log), 0700);
    const std::string receipt = active(slug) + "/" + session;

    // The replay's moment of each step: from a whole second on, at the run's fraction of one.
    const double start = std::ceil(platform::systemClock().wallNow()) + 1 + (all.front().at - std::floor(all.front().at));
    std::vector<double> when(all.size());
    double cut = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i > 0 && all[i].at - all[i - 1].at > kLongestPause) cut += std::floor(all[i].at - all[i - 1].at - kLongestPause);
        when[i] = start + (all[i].at - all.front().at) - cut;
    }

    ActivitySourceMonitor monitor;
    std::vector<SeenPoll> polls;
    std::vector<std::pair<double, bool>> flips;
    // A poll's notices run when this thread moves the clock on, between steps, after the poll read the
    // files: by the real time they run every step taken before is done.
    monitor.onEvaluate = [&] {
        polls.push_back({platform::systemClock().wallNow(), monitor.isAnySourceWorking(), monitor.snapshotSessions()});
    };
    monitor.onChange = [&](bool on) { flips.emplace_back(platform::systemClock().wallNow(), on); };
    monitor.start();
    monitor.isAnySourceWorking();

    std::optional<platform::Process> tool;  // the approved tool, a child of the client
    std::optional<platform::Process> loop;  // the background loop, a child of the client
    std::vector<std::string> wrongPaths;
    // When each step was really taken, and done: on a busy machine a hook may run late, or long.
    std::vector<double> began(all.size()), done(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const Step& step = all[i];
        waitUntil(when[i]);
        began[i] = platform::systemClock().wallNow();
        if (step.label == "approve") {
            tool = platform::Process::launch({.path = "/usr/bin/setsid", .args = {"/bin/sleep", "600"}});
        } else if (step.record) {
            Json record = *step.record;
            restamp(record, isoMs(when[i]));
            std::ofstream(log, std::ios::app | std::ios::binary) << record.dump() << "\n";
        } else if (step.hook) {
            if (tool && step.label == run.approvedToolEnd) {
                tool->kill();
                tool->waitUntilExit();
                tool.reset();
            }
            EXPECT_EQ(hook(*step.hook, step.payload, {}, via), 0) << step.label;
            if (!loop && step.label == run.background)
                loop = platform::Process::launch({.path = "/bin/sh", .args = {"-c", "while :; do sleep 2; done"}});
            if (auto m = ActivitySourceMonitor::readMarker(receipt); m && m->fields["tx"] != log)
                wrongPaths.push_back(step.label + " left tx=" + m->fields["tx"]);
        }
        done[i] = platform::systemClock().wallNow();
        follow();
    }
    waitUntil(platform::systemClock().wallNow() + 3);
    if (loop) {
        for (const auto& d : platform::ProcessInfo::descendants(loop->pid())) ::kill(d.pid, SIGKILL);
        loop->kill();
        loop->waitUntilExit();
    }
    monitor.stop();
    monitor.isAnySourceWorking();
    clock().runDue();
    EXPECT_EQ(wrongPaths, std::vector<std::string>{});

    // Where each phase begins: when its step was taken. What it started may show once the step is done
    // and its slack has passed.
    std::vector<Bound> bounds;
    for (const auto& phase : run.phases) {
        int seen = 0;
        auto it = std::find_if(all.begin(), all.end(), [&](const Step& s) { return s.label == phase.label && ++seen == phase.occurrence; });
        ASSERT_NE(it, all.end()) << phase.label << " #" << phase.occurrence;
        const size_t i = static_cast<size_t>(it - all.begin());
        bounds.push_back(Bound{began[i], phase.expect, done[i] - began[i] + std::max(kHookSlack, phase.slack)});
    }
    ASSERT_TRUE(std::is_sorted(bounds.begin(), bounds.end(), [](auto& a, auto& b) { return a.at < b.at; }));

    size_t checked = 0;
    const std::vector<std::string> wrong = wrongPolls(polls, bounds, start, checked);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << checked << " polls wrong, the first at " << (wrong.empty() ? "" : wrong.front());
    EXPECT_GT(checked, 0u);

    // The flag flips, starting or ending the grace, within a poll of each change between working and
    // not once its step had its slack, or, after a phase that may go either way, from that phase's
    // start on; only there may it flip otherwise. A phase too short for a poll to judge is such a phase.
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
        if (bounds[i + 1].at - bounds[i].at < bounds[i].slack + ActivitySourceMonitor::POLL_SECS) bounds[i].expect = Expect::any;
    struct Window {
        double from, to;
        std::optional<bool> on;  // the flip it must hold; none: any flip may fall in it
    };
    std::vector<Window> windows;
    bool working = false;
    for (size_t i = 0; i < bounds.size(); ++i) {
        const double to = bounds[i].at + bounds[i].slack + ActivitySourceMonitor::POLL_SECS;
        if (bounds[i].expect == Expect::any) {
            const double next = i + 1 < bounds.size() ? bounds[i + 1].at + bounds[i + 1].slack + ActivitySourceMonitor::POLL_SECS : 1e300;
            windows.push_back({bounds[i].at, next, std::nullopt});
            continue;
        }
        if ((bounds[i].expect == Expect::working) == working) continue;
        working = !working;
        double from = bounds[i].at;
        for (size_t j = i; j > 0 && bounds[j - 1].expect == Expect::any; --j) from = bounds[j - 1].at;
        windows.push_back({from, to, working});
    }
    auto list = [&] {
        std::string text;
        for (const auto& [at, on] : flips) text += (on ? " on at " : " off at ") + ::testing::PrintToString(at - start);
        return text;
    };
    for (const auto& [at, on] : flips)
        EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return at > w.from && at <= w.to; }))
            << "a flip " << (on ? "on" : "off") << " at " << at - start << " s; flips:" << list();
    for (const Window& w : windows) {
        if (!w.on) continue;
        EXPECT_TRUE(std::any_of(flips.begin(), flips.end(), [&](const auto& f) { return f.second == *w.on && f.first > w.from && f.first <= w.to; }))
            << "no flip " << (*w.on ? "on" : "off") << " between " << w.from - start << " and " << w.to - start << " s; flips:" << list();
    }
}

using E = Expect;

const Recording kRuns[] = {
    // Ctrl+C during the tool fires no hook; its log's abort starts the grace. A second prompt works
    // again; Copilot's "shell completed" notice, a moment before the turn's end, may show either way.
    {"copilot-C-c", "Copilot",
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"abort", 1, E::waiting},
      {"hook:userPromptSubmitted", 2, E::working}, {"hook:notification", 1, E::any}, {"hook:agentStop", 1, E::waiting},
      {"hook:sessionEnd", 1, E::gone}}},
    {"copilot-Esc2", "Copilot",
     {{"hook:preToolUse", 1, E::working}, {"abort", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working},
      {"hook:agentStop", 1, E::waiting}, {"hook:sessionEnd", 1, E::gone}}},
    {"copilot-after-tool-int-Esc2", "Copilot",
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"abort", 1, E::waiting},
      {"hook:sessionEnd", 1, E::gone}}},
    // Approved a moment after the question, before a poll can tell either way.
    {"copilot-approve-r2", "Copilot",
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"hook:notification", 1, E::any},
      {"permission.completed", 1, E::working}, {"hook:agentStop", 1, E::waiting}, {"hook:sessionEnd", 1, E::gone}},
     std::nullopt, "permission.completed", "hook:postToolUse"},
    {"copilot-ask-wait-approve-20s", "Copilot",
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"hook:notification", 1, E::waiting},
      {"permission.completed", 1, E::working}, {"hook:agentStop", 1, E::waiting}, {"hook:sessionEnd", 1, E::gone}},
     std::nullopt, "permission.completed", "hook:postToolUse"},
    // The denial's note starts a model turn, work until agentStop.
    {"copilot-ask-wait-deny", "Copilot",
     {{"hook:sessionStart", 1, E::waiting}, {"hook:userPromptSubmitted", 1, E::working}, {"hook:notification", 1, E::waiting},
      {"permission.completed", 1, E::any}, {"assistant.turn_start", 2, E::working}, {"hook:agentStop", 1, E::waiting},
      {"hook:sessionEnd", 1, E::gone}}},
    // Neither Gemini's hooks nor its log tell of the approval: the approved tool's process does.
    {"gemini-approve", "Gemini",
     {{"hook:SessionStart", 1, E::waiting}, {"hook:BeforeAgent", 1, E::working}, {"hook:Notification", 1, E::waiting},
      {"approve", 1, E::working, kApprovalSlack}, {"hook:AfterTool", 1, E::any}, {"hook:AfterAgent", 1, E::waiting},
      {"hook:SessionEnd", 1, E::gone}},
     50068 - 25000, "", "hook:AfterTool"},
    {"gemini-approve-0.72", "Gemini",
     {{"hook:SessionStart", 1, E::waiting}, {"hook:BeforeAgent", 1, E::working}, {"hook:Notification", 1, E::waiting},
      {"approve", 1, E::working, kApprovalSlack}, {"hook:AfterTool", 1, E::any}, {"hook:AfterAgent", 1, E::waiting},
      {"hook:SessionEnd", 1, E::gone}},
     49467 - 25000, "", "hook:AfterTool"},
    // The cancel and the resumed turn's first hook fall in one second: the turn is later, and works.
    {"gemini-after-tool-int-Escape", "Gemini",
     // The cancelled turn's AfterAgent, the log's cancel and the resumed turn's BeforeAgent fall within
     // 0.15 s: a poll between the first and the last may see the session wait.
     {{"hook:SessionStart", 1, E::waiting}, {"hook:BeforeAgent", 1, E::working}, {"hook:AfterAgent", 1, E::any},
      {"info", 1, E::any}, {"hook:BeforeAgent", 2, E::working}, {"hook:AfterAgent", 2, E::waiting}, {"hook:SessionEnd", 1, E::gone}}},
    // The cancelled prompt's record comes before any hook this recording holds.
    {"gemini-model-esc-Escape-0.72", "Gemini",
     {{"hook:BeforeAgent", 1, E::working}, {"hook:AfterAgent", 1, E::waiting}, {"hook:SessionEnd", 1, E::gone}}},
    {"gemini-idle-0.72", "Gemini",
     {{"hook:SessionStart", 1, E::waiting}, {"hook:BeforeAgent", 1, E::working}, {"hook:AfterAgent", 1, E::waiting},
      {"hook:SessionEnd", 1, E::gone}}},
    // A loop the first tool left in the background starts processes all along: no question is
    // answered by them. The approved tool's end is no end of the turn: the model's slow answer after
    // it is work. Escape at the second question fires no hook: the session waits on.
    {"claude-bg-ask-approve-slow-Escape", "Claude",
     {{"hook:SessionStart", 1, E::waiting}, {"hook:UserPromptSubmit", 1, E::working}, {"hook:Stop", 1, E::waiting},
      {"hook:UserPromptSubmit", 2, E::working}, {"hook:PermissionRequest", 1, E::waiting}, {"hook:Notification", 1, E::waiting},
      {"approve", 1, E::working, kApprovalSlack}, {"hook:PostToolUse", 2, E::working}, {"hook:Stop", 2, E::waiting},
      {"hook:UserPromptSubmit", 3, E::working}, {"hook:PermissionRequest", 2, E::waiting}, {"hook:Notification", 2, E::waiting},
      {"hook:SessionEnd", 1, E::gone}},
     336080, "", "hook:PostToolUse", "hook:PostToolUse"},
};

INSTANTIATE_TEST_SUITE_P(Runs, ClientRunReplayTest, ::testing::ValuesIn(kRuns), [](const auto& info) {
    std::string name = info.param.folder;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
});

}  // namespace
