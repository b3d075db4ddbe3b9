/*
 * Maps each preference to one key of the store that d() picks, and decides on reading what a
 * stored value counts as. The getters go through exactInteger(), boolOr() or readSet(), which turn
 * an unusable value into a default, or through the store's own typed reading. Setters pass their
 * value on as given, so limits such as the grace period's minimum are applied when reading. The
 * legacy migration copies raw values between stores and leaves a marker that ends later runs
 * early.
 */
#include "engine/Settings.h"

#include "duck/DuckSkin.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <optional>

using platform::Json;
using platform::UserDefaults;

namespace {

// These strings name values already saved on users' Macs: changing one makes the saved choice read
// as its default.
constexpr const char* kDontDiePct = "tovrel.dontDiePct";
constexpr const char* kDontDieEnabled = "tovrel.dontDieEnabled";
constexpr const char* kRoastEnabled = "tovrel.roastEnabled";
constexpr const char* kWalkEnabled = "tovrel.walkEnabled";
constexpr const char* kAutoSourceEnabled = "tovrel.autoSourceEnabled";
constexpr const char* kReportedHookConsentKnown = "tovrel.reportedHookConsentKnown";
constexpr const char* kReportedHookConnectionAllowed = "tovrel.reportedHookConnectionAllowed";
constexpr const char* kAutoGraceSecs = "tovrel.autoGraceSecs";
constexpr const char* kEnabledSources = "tovrel.enabledSources";
constexpr const char* kDeletedSources = "tovrel.deletedSources";
constexpr const char* kVirtualDisplayEnabled = "tovrel.virtualDisplayEnabled";
constexpr const char* kResumeOnLaunch = "tovrel.resumeOnLaunch";
constexpr const char* kWasActive = "tovrel.wasActive";
constexpr const char* kSkinId = "tovrel.skinId";
constexpr const char* kDidOnboard = "tovrel.didOnboard";
constexpr const char* kLegacyMigrated = "tovrel.legacyMigrated";

constexpr const char* kLegacyDomain = "com.tovrel.app";
// Only these move over from the legacy domain, in this order; the names are the same there.
constexpr const char* kMigratedKeys[] = {kDontDiePct, kDontDieEnabled, kRoastEnabled,
                                         kResumeOnLaunch, kWasActive, kSkinId};

constexpr long long kDefaultDontDiePct = 5;
// Serves both as the lower limit and as the value used when none is stored.
constexpr long long kMinAutoGraceSecs = 300;

// Null stands for the standard store. The pointer is not owned: whoever installs a store keeps it
// alive while it is in place.
std::atomic<UserDefaults*> replacedStore{nullptr};

// The stored value as a whole number when it is a number with an exact integer value (8 or 8.0,
// not 8.5, not a Boolean, not a text, nothing beyond the 64-bit range).
std::optional<long long> exactInteger(const std::optional<Json>& v) {
    if (!v) return std::nullopt;
    // The JSON library counts unsigned numbers as integers too, so they are excluded here and get
    // their own range check below.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        // A larger value would turn negative in the conversion: 2^63 would become the lowest long
        // long.
        if (u <= std::uint64_t(LLONG_MAX)) return static_cast<long long>(u);
        return std::nullopt;
    }
    if (v->is_number_float()) {
        // The range is tested before the cast because converting a double that does not fit is
        // undefined behaviour. NaN and the infinities fail the first test.
        double d = v->get<double>();
        // 2^63 itself does not fit, so the upper bound is exclusive.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            return static_cast<long long>(d);
    }
    return std::nullopt;
}

// A Boolean as stored, or a number 0 or 1 as false or true; anything else is the default.
bool boolOr(const char* key, bool fallback) {
    auto v = Settings::d().object(key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    // Floating-point numbers count as well: 1.0 reads as true, while 2 or 0.5 gives the fallback.
    if (v->is_number()) {
        double d = v->get<double>();
        if (d == 0) return false;
        if (d == 1) return true;
    }
    return fallback;
}

std::set<std::string> readSet(const char* key) {
    auto v = Settings::d().object(key);
    // A missing value and one of the wrong kind both read as the empty set, so callers cannot tell
    // them from a list that was saved empty.
    if (!v || !v->is_array()) return {};
    std::set<std::string> out;
    for (const auto& e : *v) {
        // One element of another kind makes the whole value unusable, not just that element.
        if (!e.is_string()) return {};
        // Duplicates in the stored array collapse here, and the next write drops them from the
        // store.
        out.insert(e.get<std::string>());
    }
    return out;
}

void writeSet(const char* key, const std::set<std::string>& keys) {
    // std::set iterates in ascending byte order, which for UTF-8 is code point order.
    Json array = Json::array();
    for (const auto& k : keys) array.push_back(k);
    Settings::d().set(key, array);
}

void updateSet(const char* key, const std::string& member, bool present) {
    // The whole set is read, changed and written back. Because an unusable value reads as empty,
    // an update replaces it: with ["a", 3] stored, adding "b" leaves ["b"].
    auto keys = readSet(key);
    if (present) keys.insert(member);
    else keys.erase(member);
    writeSet(key, keys);
}

}  // namespace

UserDefaults& Settings::d() {
    // The acquire pairs with the release in setD(), so a thread that sees a replacement store also
    // sees it fully set up.
    UserDefaults* store = replacedStore.load(std::memory_order_acquire);
    return store ? *store : UserDefaults::standard();
}

UserDefaults* Settings::setD(UserDefaults* store) {
    return replacedStore.exchange(store, std::memory_order_acq_rel);
}

std::uint64_t Settings::version() { return d().version(); }

// 8.0 reads as 8 and -3 as -3, but 8.5 is no whole number and gives 5.
long long Settings::dontDiePct() { return exactInteger(d().object(kDontDiePct)).value_or(kDefaultDontDiePct); }
void Settings::setDontDiePct(long long percent) { d().setInteger(kDontDiePct, percent); }

bool Settings::dontDieEnabled() { return boolOr(kDontDieEnabled, true); }
void Settings::setDontDieEnabled(bool on) { d().setBool(kDontDieEnabled, on); }

bool Settings::roastEnabled() { return boolOr(kRoastEnabled, true); }
void Settings::setRoastEnabled(bool on) { d().setBool(kRoastEnabled, on); }

bool Settings::walkEnabled() { return boolOr(kWalkEnabled, true); }
void Settings::setWalkEnabled(bool on) { d().setBool(kWalkEnabled, on); }

bool Settings::autoSourceEnabled() { return boolOr(kAutoSourceEnabled, false); }
void Settings::setAutoSourceEnabled(bool on) { d().setBool(kAutoSourceEnabled, on); }

bool Settings::reportedHookConsentKnown() { return boolOr(kReportedHookConsentKnown, false); }
bool Settings::reportedHookConnectionAllowed() { return boolOr(kReportedHookConnectionAllowed, false); }

long long Settings::autoGraceSecs() {
    // Nothing stored gives 300, a stored 120 is raised to 300, and 600 stays 600. The setter does
    // not clamp, so the smaller number remains in the store.
    return std::max(kMinAutoGraceSecs, exactInteger(d().object(kAutoGraceSecs)).value_or(kMinAutoGraceSecs));
}
void Settings::setAutoGraceSecs(long long seconds) { d().setInteger(kAutoGraceSecs, seconds); }

std::set<std::string> Settings::enabledSources() { return readSet(kEnabledSources); }
void Settings::setEnabledSources(const std::set<std::string>& keys) { writeSet(kEnabledSources, keys); }

std::set<std::string> Settings::deletedSources() { return readSet(kDeletedSources); }
void Settings::setDeletedSources(const std::set<std::string>& keys) { writeSet(kDeletedSources, keys); }

bool Settings::virtualDisplayEnabled() { return boolOr(kVirtualDisplayEnabled, true); }
void Settings::setVirtualDisplayEnabled(bool on) { d().setBool(kVirtualDisplayEnabled, on); }

bool Settings::resumeOnLaunch() { return boolOr(kResumeOnLaunch, true); }
void Settings::setResumeOnLaunch(bool on) { d().setBool(kResumeOnLaunch, on); }

bool Settings::wasActive() { return d().boolForKey(kWasActive); }
void Settings::setWasActive(bool active) { d().setBool(kWasActive, active); }

DuckSkin Settings::currentSkin() { return DuckSkin::byId(skinId()); }

// Only an absent reading is replaced here; an id that no skin has is passed on for DuckSkin::byId
// to resolve.
std::string Settings::skinId() { return d().stringForKey(kSkinId).value_or(DuckSkin::classic().id); }
void Settings::setSkinId(const std::string& id) { d().set(kSkinId, Json(id)); }

bool Settings::didOnboard() { return d().boolForKey(kDidOnboard); }
void Settings::setDidOnboard(bool done) { d().setBool(kDidOnboard, done); }

void Settings::setReportedHookConnectionAllowed(bool allowed) {
    // Without this flag a refusal would look like a question never answered, since the answer
    // itself also defaults to false.
    d().setBool(kReportedHookConsentKnown, true);
    d().setBool(kReportedHookConnectionAllowed, allowed);
}

bool Settings::isSourceEnabled(const std::string& key) { return enabledSources().contains(key); }
void Settings::setSource(const std::string& key, bool enabled) { updateSet(kEnabledSources, key, enabled); }

bool Settings::isSourceDeleted(const std::string& key) { return deletedSources().contains(key); }
void Settings::setSourceDeleted(const std::string& key, bool deleted) { updateSet(kDeletedSources, key, deleted); }

void Settings::migrateLegacyDefaultsIfNeeded() {
    // Taken once, so that the marker and the moved values all go to the same store.
    UserDefaults& store = d();
    if (store.boolForKey(kLegacyMigrated)) return;
    auto legacy = UserDefaults::suite(kLegacyDomain);
    // A legacy file that is there but could not be read may hold the user's settings: it is tried
    // again at the next launch, and migrated once it is mended.
    if (legacy && legacy->fileState() == UserDefaults::FileState::unread) return;
    // A null `legacy` skips the copying but still reaches the marker below.
    if (legacy) {
        for (const char* key : kMigratedKeys) {
            auto value = legacy->object(key);
            if (!value) continue;  // nothing there: the store keeps its own value or default
            // Overwrites a value the store already holds for this key. It comes before the
            // removal, so the value is in at least one of the two stores throughout.
            store.set(key, *value);
            legacy->remove(key);
        }
    }
    // Written last: a run cut short earlier starts over at the next call, where keys already moved
    // are absent from the legacy domain and are skipped.
    store.setBool(kLegacyMigrated, true);
}
