/*
 * Reduces each poll to a word or a description and compares it with the word for the phase in
 * force, reporting the mismatches.
 */
#include "tests/receipts/support/SessionReplay.h"

#include <algorithm>
#include <sstream>

const char* nameOf(Expect e) {
    switch (e) {
    case Expect::working: return "working";
    case Expect::waiting: return "waiting";
    case Expect::gone: return "gone";
    case Expect::any: return "any";
    }
    return "?";
}

std::string shownAs(bool flag, const std::vector<ActivitySourceSession>& sessions) {
    if (sessions.empty()) return flag ? "the flag on without a session" : "gone";
    const ActivitySourceSession& s = sessions.front();
    if (sessions.size() == 1 && flag && s.working && s.state == "active") return "working";
    // Waiting also demands no tools in flight, whereas the working case above accepts any number
    // of them.
    if (sessions.size() == 1 && !flag && !s.working && s.state == "waiting" && s.toolsInFlight == 0) return "waiting";
    return std::to_string(sessions.size()) + " sessions, flag " + (flag ? "on" : "off") + ", first " + s.state +
           (s.working ? " working" : " not working") + " with " + std::to_string(s.toolsInFlight) + " tools";
}

std::vector<std::string> wrongPolls(const std::vector<SeenPoll>& polls, const std::vector<Bound>& bounds, double origin,
                                    size_t& checked) {
    checked = 0;
    std::vector<std::string> wrong;
    for (const SeenPoll& poll : polls) {
        // Searching from the back finds the latest bound strictly before the poll, so bounds must
        // be in ascending time order. With a bound at 10 and slack 2, a poll at 10 still belongs
        // to the previous phase, 11 is skipped and 12 is judged.
        auto after = std::find_if(bounds.rbegin(), bounds.rend(), [&](const Bound& b) { return b.at < poll.at; });
        if (after == bounds.rend() || after->expect == Expect::any || poll.at < after->at + after->slack) continue;
        ++checked;
        const std::string saw = shownAs(poll.flag, poll.sessions);
        // The texts must match exactly, so nameOf and shownAs have to keep the same words.
        if (saw == nameOf(after->expect)) continue;
        std::ostringstream line;
        line << poll.at - origin << " s in: " << saw << ", wanted " << nameOf(after->expect) << " since "
             << after->at - origin << " s";
        wrong.push_back(line.str());
    }
    return wrong;
}
