#pragma once
// The typed preferences store of the application: every user choice that outlives a run, read and
// written through static accessors over a user defaults store (keys "tovrel.*").
//
// Nothing is cached: each read goes to the store `d()` and each write goes straight to it, so a
// value written anywhere is seen everywhere at once. Reads never fail and never write: a missing
// or malformed value reads as its key's default (and stays in the store until overwritten). Each
// setter writes only its own key; writes are handed to the store unchecked.
//
// Thread safety: the store guards itself and Settings takes no lock. The receipt monitor reads the
// trusted set from its own queue; every other caller is on the main thread. The store is the
// user's standard store, set once on first use (safely from two threads at once); setD()
// replaces it, which is meant for tests and not while other threads use the store.

#include "duck/DuckSkin.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <set>
#include <string>

struct Settings {
    Settings() = delete;

    static platform::UserDefaults& d();
    // Replaces the store every accessor reads; nullptr puts the standard store back. Returns the
    // previous one (nullptr when it was the standard store), so a test can restore it.
    static platform::UserDefaults* setD(platform::UserDefaults* store);
    // The version of the store every accessor reads (UserDefaults::version): a caller that keeps a
    // value it read takes this first, and reads the value again once it differs.
    static std::uint64_t version();

    // Battery floor in percent (default 5). Any whole number is returned as stored.
    static long long dontDiePct();
    static void setDontDiePct(long long percent);
    static bool dontDieEnabled();  // default true
    static void setDontDieEnabled(bool on);
    static bool roastEnabled();  // default true
    static void setRoastEnabled(bool on);
    static bool walkEnabled();  // default true
    static void setWalkEnabled(bool on);
    static bool autoSourceEnabled();  // default false
    static void setAutoSourceEnabled(bool on);
    // Whether the user has answered the hook question, and the answer (both default false).
    static bool reportedHookConsentKnown();
    static bool reportedHookConnectionAllowed();
    // Auto's grace period in seconds: never below 300 however small the stored value.
    static long long autoGraceSecs();
    static void setAutoGraceSecs(long long seconds);
    // Keys of the trusted (ticked) sources and of the deleted built-in sources. Written as an
    // array of strings in ascending order; read as empty unless the stored value is an array of
    // strings only.
    static std::set<std::string> enabledSources();
    static void setEnabledSources(const std::set<std::string>& keys);
    static std::set<std::string> deletedSources();
    static void setDeletedSources(const std::set<std::string>& keys);
    static bool virtualDisplayEnabled();  // default true
    static void setVirtualDisplayEnabled(bool on);
    static bool resumeOnLaunch();  // default true
    static void setResumeOnLaunch(bool on);
    // The store's own Boolean reading (absent is false).
    static bool wasActive();
    static void setWasActive(bool active);
    // The store's own string reading; the classic skin's id when it gives none.
    static std::string skinId();
    static void setSkinId(const std::string& id);
    // The chosen skin: DuckSkin::byId of skinId(), read afresh; Classic for an unknown id.
    static DuckSkin currentSkin();
    static bool didOnboard();  // the store's own Boolean reading
    static void setDidOnboard(bool done);

    // Records the answer to the hook question: the consent becomes known, then the answer is stored.
    static void setReportedHookConnectionAllowed(bool allowed);
    static bool isSourceEnabled(const std::string& key);  // exact, case-sensitive
    static void setSource(const std::string& key, bool enabled);  // always writes the set back
    static bool isSourceDeleted(const std::string& key);
    static void setSourceDeleted(const std::string& key, bool deleted);

    // Moves six preferences over from the legacy domain "com.tovrel.app", once per user: after its
    // marker is written it never runs again. The marker is written once the legacy domain was read,
    // or when it has no file (or none that can hold settings, or it cannot be opened); a legacy file
    // that is unreadable or damaged leaves it unwritten, so that the file is migrated once mended.
    static void migrateLegacyDefaultsIfNeeded();
};
