#pragma once
// The words, dot colours and texts that present one live Activity-source session, a token count or
// a number of seconds to the user: the status file's state word, the menu's session rows, the
// Activity panel's cards and every countdown and duration.
//
// Stateless and pure apart from detailBits(), which asks the receipt monitor for a transcript's
// token count (main thread only, as that is). Nothing here fails.

#include "sources/ActivitySourceSession.h"

#include <functional>
#include <string>
#include <vector>

struct SessionPresenter {
    SessionPresenter() = delete;

    // The platform's dynamic system colours a session dot is drawn in; the drawing code maps them to
    // the appearance's own shades.
    enum class DotColor { systemGreen, systemOrange, systemGray };

    // "activity seen", "idle", "running", "active" or "waiting".
    static std::string word(const ActivitySourceSession& session);
    static DotColor dotColor(const ActivitySourceSession& session);
    // The pieces of the detail line in display order (two to four); the caller joins them.
    static std::vector<std::string> detailBits(const ActivitySourceSession& session, double now);
    // The same pieces, each with its worth on a line too short for all of them: the state word is
    // always kept; the proof (the receipt's age) goes first, then the tool count, then the tokens
    // or "estimate".
    struct DetailField {
        std::string text;
        int worth;  // higher is kept longer
    };
    static std::vector<DetailField> detailFields(const ActivitySourceSession& session, double now);
    // The fields joined by `separator` when `fits` takes that line; otherwise the line without the
    // fewest fields of least worth that `fits` takes, each run of fields left out standing as one
    // "…" in its place, so no field is ever cut inside. When even the first field with "…" does not
    // fit, that line is returned and the caller cuts it at its tail.
    static std::string fitDetail(const std::vector<DetailField>& fields, const std::string& separator,
                                 const std::function<bool(const std::string& line)>& fits);
    static std::vector<std::string> detailBits(const ActivitySourceSession& session);  // at the wall time now
    // "999", "2.5K", "1000.0K", "1.5M".
    static std::string abbrevTokens(long long n);
    // "%d:%02d", or "%d:%02d:%02d" with hours; a negative count reads as 0.
    static std::string mmss(long long seconds);
};
