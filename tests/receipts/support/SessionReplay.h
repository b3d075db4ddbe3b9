#pragma once
// What the replays of recorded sessions expect of the Mac at each poll, and how a poll shows it.

#include "sources/ActivitySourceSession.h"

#include <string>
#include <vector>

enum class Expect { working, waiting, gone, any };

const char* nameOf(Expect e);

// From the `occurrence`-th step labelled `label` on (a hook "hook:<event>", a log record by its
// "type", or a step of the replay's own), until the next phase begins, every poll must show `expect`,
// once what the step started has had `slack` seconds to show.
struct Phase {
    std::string label;
    int occurrence;
    Expect expect;
    double slack = 0;
};

// Where a phase begins in the replay's time, and what it wants.
struct Bound {
    double at = 0;
    Expect expect = Expect::any;
    double slack = 0;
};

// What one poll saw: when, the working flag, and the sessions listed.
struct SeenPoll {
    double at = 0;
    bool flag = false;
    std::vector<ActivitySourceSession> sessions;
};

// Each poll judged by the phase it falls in (once its slack has passed; an `any` phase is not
// judged): one line for each wrong one, its time counted from `origin`. `checked` counts the polls
// judged.
std::vector<std::string> wrongPolls(const std::vector<SeenPoll>& polls, const std::vector<Bound>& bounds, double origin,
                                    size_t& checked);

// "working", "waiting" or "gone" when the working flag and the one session listed agree on it (a
// working session shows no tool while it waits), else a description of what the poll saw.
std::string shownAs(bool flag, const std::vector<ActivitySourceSession>& sessions);
