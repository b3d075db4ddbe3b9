#include "sources/SessionPresenter.h"

#include "platform/Clock.h"
#include "sources/ActivitySourceMonitor.h"

#include <cstdio>

std::string SessionPresenter::word(const ActivitySourceSession& s) {
    if (s.isExternal) return s.working ? "activity seen" : "idle";
    if (s.working) return s.toolsInFlight >= 1 ? "running" : "active";
    return s.state == "waiting" ? "waiting" : "idle";
}

SessionPresenter::DotColor SessionPresenter::dotColor(const ActivitySourceSession& s) {
    if (s.working) return DotColor::systemGreen;
    if (!s.isExternal && s.state == "waiting") return DotColor::systemOrange;
    return DotColor::systemGray;
}

std::vector<std::string> SessionPresenter::detailBits(const ActivitySourceSession& s, double now) {
    std::vector<std::string> bits{word(s), s.proofLabel(now)};
    // An observed source's heartbeat only says that something looked busy; tools and tokens would
    // claim more than is known.
    if (s.isExternal) {
        bits.push_back("estimate");
        return bits;
    }
    if (s.working && s.toolsInFlight > 0) {
        bits.push_back(std::to_string(s.toolsInFlight) + (s.toolsInFlight == 1 ? " tool" : " tools"));
    }
    if (s.transcriptPath) {
        if (auto tokens = ActivitySourceMonitor::tokensUsed(*s.transcriptPath)) {
            bits.push_back(abbrevTokens(*tokens) + " tok");
        }
    }
    return bits;
}

std::vector<std::string> SessionPresenter::detailBits(const ActivitySourceSession& s) {
    return detailBits(s, platform::Clock::current().wallNow());
}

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
