#pragma once
// SleepDisabledFlag: whether system sleep is really switched off right now, read from the I/O
// registry ("SleepDisabled", by running `/usr/sbin/ioreg -r -k SleepDisabled`) and kept for 2
// seconds of wall-clock time, so that a burst of unforced questions (the status file, the windows,
// the state dump) starts one `ioreg` child, not one each.
//
// The reading is the helper client's: it forgets it when a command it sent may have changed the
// flag, and records what a confirmed "disable" means. Nothing else writes it.
//
// Threads: main thread only (a debug assertion says so). A fresh reading runs `ioreg` to its end on
// the calling thread. Failure: none is loud; a child that cannot start, a failed run, output that
// is not UTF-8 or carries no deciding line all read as unknown (nullopt), which is kept like any
// other reading.

#include <optional>

class SleepDisabledFlag final {
public:
    static constexpr double cacheSeconds = 2.0;

    // True when system sleep is switched off, false when on, nullopt when that cannot be told. A
    // reading younger than cacheSeconds is answered again unless `forceRefresh`.
    std::optional<bool> liveState(bool forceRefresh = false);
    // The next question reads the system afresh.
    void forget();
    // Known without reading, as of now: what a "disable" the daemon confirmed leaves.
    void remember(std::optional<bool> value);

private:
    struct Reading {
        double checkedAt;           // wall-clock seconds
        std::optional<bool> value;  // absent: the reading was inconclusive
    };
    static std::optional<bool> read();

    std::optional<Reading> cache_;
};
