/*
 * Turns a session's flags, tool count and receipt age into short display text, and shortens the
 * detail line to what the caller's measure accepts. detailFields() builds the pieces with a worth
 * each; detailBits() keeps only their text, while fitDetail() uses worth and position to choose
 * what goes. word() and dotColor() test the same session fields separately, so a new state has to
 * be added to both. The number formatters depend on nothing but their argument.
 */
#include "sources/SessionPresenter.h"

#include "platform/Clock.h"
#include "sources/ActivitySourceMonitor.h"

#include <algorithm>
#include <cstdio>

std::string SessionPresenter::word(const ActivitySourceSession& s) {
    // Tested first, so an external session never reads "waiting", whatever its state says.
    if (s.isExternal) return s.working ? "activity seen" : "idle";
    if (s.working) return s.toolsInFlight >= 1 ? "running" : "active";
    return s.state == "waiting" ? "waiting" : "idle";
}

SessionPresenter::DotColor SessionPresenter::dotColor(const ActivitySourceSession& s) {
    if (s.working) return DotColor::systemGreen;
    if (!s.isExternal && s.state == "waiting") return DotColor::systemOrange;
    return DotColor::systemGray;
}

std::vector<SessionPresenter::DetailField> SessionPresenter::detailFields(const ActivitySourceSession& s, double now) {
    // The word says what the session does; the counts are what only this line tells; the receipt's
    // age mostly says that the receipt is fresh, which a working or waiting word already implies.
    enum Worth { proof = 0, toolCount = 1, figures = 2, state = 3 };
    // The word has to stay at index 0: fitDetail() keeps the first field by position, not by its
    // worth.
    std::vector<DetailField> fields{{word(s), state}, {s.proofLabel(now), proof}};
    // An observed source's heartbeat only says that something looked busy; tools and tokens would
    // claim more than is known.
    if (s.isExternal) {
        fields.push_back({"estimate", figures});
        return fields;
    }
    // A count left over while the session is not working is not shown.
    if (s.working && s.toolsInFlight > 0) {
        fields.push_back({std::to_string(s.toolsInFlight) + (s.toolsInFlight == 1 ? " tool" : " tools"), toolCount});
    }
    if (s.transcriptPath) {
        // Without a count from the monitor the field is missing rather than shown as zero.
        if (auto tokens = ActivitySourceMonitor::tokensUsed(*s.transcriptPath)) {
            fields.push_back({abbrevTokens(*tokens) + " tok", figures});
        }
    }
    return fields;
}

std::vector<std::string> SessionPresenter::detailBits(const ActivitySourceSession& s, double now) {
    std::vector<std::string> bits;
    for (DetailField& field : detailFields(s, now)) bits.push_back(std::move(field.text));
    return bits;
}

// With fields A, B, C, D of worth 3, 0, 1, 2, the lines tried are "A B C D", "A … C D", "A … D"
// and "A …": neighbouring gaps merge into one mark.
std::string SessionPresenter::fitDetail(const std::vector<DetailField>& fields, const std::string& separator,
                                        const std::function<bool(const std::string& line)>& fits) {
    std::vector<bool> dropped(fields.size(), false);
    auto line = [&] {
        std::string out;
        bool first = true, gap = false;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (dropped[i]) {
                gap = true;
                continue;
            }
            if (gap) {
                out += first ? "\u2026" : separator + "\u2026";
                first = false;
                gap = false;
            }
            out += (first ? "" : separator) + fields[i].text;
            first = false;
        }
        if (gap) out += (first ? "" : separator) + "\u2026";
        return out;
    };
    // Left out one by one, the least worth first and, of equal worth, the later field first; the
    // first field stays.
    std::vector<size_t> order;
    for (size_t i = 1; i < fields.size(); ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return fields[a].worth != fields[b].worth ? fields[a].worth < fields[b].worth : a > b;
    });
    // With no field or just one, `order` is empty and the line is returned without asking `fits`.
    std::string shown = line();
    for (size_t i : order) {
        if (fits(shown)) return shown;
        dropped[i] = true;
        shown = line();
    }
    return shown;
}

std::vector<std::string> SessionPresenter::detailBits(const ActivitySourceSession& s) {
    return detailBits(s, platform::Clock::current().wallNow());
}

// The unit is chosen before rounding, so 999999 gives "1000.0K" and not "1.0M". A negative count
// falls through to the plain number.
std::string SessionPresenter::abbrevTokens(long long n) {
    char buf[64];
    if (n >= 1000000) {
        std::snprintf(buf, sizeof buf, "%.1fM", double(n) / 1000000.0);
    } else if (n >= 1000) {
        std::snprintf(buf, sizeof buf, "%.1fK", double(n) / 1000.0);
    } else {
        std::snprintf(buf, sizeof buf, "%lld", n);
    }
    return buf;
}

// 65 gives "1:05", 3599 gives "59:59" and 3725 gives "1:02:05"; the leading part is never padded.
std::string SessionPresenter::mmss(long long seconds) {
    const long long s = seconds < 0 ? 0 : seconds;
    const long long h = s / 3600, m = (s % 3600) / 60, r = s % 60;
    char buf[64];
    if (h == 0) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", m, r);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, r);
    }
    return buf;
}
