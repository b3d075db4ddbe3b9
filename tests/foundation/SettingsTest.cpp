/*
 * Checks how typed settings are read from and written to a JSON-backed store, and how old values
 * are moved in from a legacy domain. The fixture puts a temporary store behind the static
 * accessors, and tests compare what an accessor returns with the raw value under its key. Reads
 * apply the rules, such as defaults, floors and type checks, while writes store what they are
 * given. The migration tests put values or odd files where the legacy domain lives, run the
 * migration and look at both sides and at the marker that ends it.
 */
#include "engine/Settings.h"

#include "platform/Files.h"
#include "platform/UserDefaults.h"

#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

using platform::Json;
using platform::UserDefaults;

namespace {

using Strings = std::set<std::string>;

// Each test has its own HOME (where the legacy domain lives) and its own store in place of the
// user's standard one.
class SettingsTest : public ::testing::Test {
protected:
    // home_ is a member, so the temporary HOME is already in place when the store is opened inside
    // it.
    void SetUp() override {
        store_ = UserDefaults::atPath(home_.dir() + "/store.json");
        // setD takes a plain pointer and hands back the one it replaces. The fixture keeps
        // ownership of its store, so TearDown has to restore the old pointer before store_ is
        // destroyed.
        previous_ = Settings::setD(store_.get());
    }
    void TearDown() override { Settings::setD(previous_); }

    // The parse result is dereferenced unchecked, so the text given here must be valid JSON.
    void store(const char* key, const char* jsonText) { store_->set(key, *platform::parseJson(jsonText)); }
    std::optional<Json> stored(const char* key) { return store_->object(key); }
    // Each call gives a separate object, so a value written through one is seen through the next
    // only because it went to the file.
    std::unique_ptr<UserDefaults> legacy() { return UserDefaults::suite("com.tovrel.app"); }

    testenv::TempHome home_;
    std::unique_ptr<UserDefaults> store_;
    UserDefaults* previous_ = nullptr;
};

std::string text(bool b) { return b ? "true" : "false"; }
std::string text(long long n) { return std::to_string(n); }
// The quotes keep a string apart from a number in the tables: a skin id read from the number 7
// prints as "7" in quotes, while a percentage prints bare.
std::string text(const std::string& s) { return "\"" + s + "\""; }
std::string text(const Strings& set) {
    std::string out = "{";
    // The length exceeds 1 once a name follows the opening brace, so the comma goes between names
    // only. The set is ordered, so b and a print as {a,b}.
    for (const auto& s : set) out += (out.size() > 1 ? "," : "") + s;
    return out + "}";
}

// Every accessor, printed, so that one table covers keys of every type.
const std::map<std::string, std::function<std::string()>>& readers() {
    // The table is built once and shared by the tests. That is sound because each entry calls its
    // accessor when it is invoked, and so reads whichever store is installed at that moment.
    static const std::map<std::string, std::function<std::string()>> r = {
        {"tovrel.dontDiePct", [] { return text(Settings::dontDiePct()); }},
        {"tovrel.dontDieEnabled", [] { return text(Settings::dontDieEnabled()); }},
        {"tovrel.roastEnabled", [] { return text(Settings::roastEnabled()); }},
        {"tovrel.walkEnabled", [] { return text(Settings::walkEnabled()); }},
        {"tovrel.autoSourceEnabled", [] { return text(Settings::autoSourceEnabled()); }},
        {"tovrel.reportedHookConsentKnown", [] { return text(Settings::reportedHookConsentKnown()); }},
        {"tovrel.reportedHookConnectionAllowed", [] { return text(Settings::reportedHookConnectionAllowed()); }},
        {"tovrel.autoGraceSecs", [] { return text(Settings::autoGraceSecs()); }},
        {"tovrel.enabledSources", [] { return text(Settings::enabledSources()); }},
        {"tovrel.deletedSources", [] { return text(Settings::deletedSources()); }},
        {"tovrel.virtualDisplayEnabled", [] { return text(Settings::virtualDisplayEnabled()); }},
        {"tovrel.resumeOnLaunch", [] { return text(Settings::resumeOnLaunch()); }},
        {"tovrel.wasActive", [] { return text(Settings::wasActive()); }},
        {"tovrel.skinId", [] { return text(Settings::skinId()); }},
        {"tovrel.didOnboard", [] { return text(Settings::didOnboard()); }},
    };
    return r;
}

TEST_F(SettingsTest, AFreshStoreReadsEveryDefault) {
    const std::map<std::string, std::string> defaults = {
        {"tovrel.dontDiePct", "5"},
        {"tovrel.dontDieEnabled", "true"},
        {"tovrel.roastEnabled", "true"},
        {"tovrel.walkEnabled", "true"},
        {"tovrel.autoSourceEnabled", "false"},
        {"tovrel.reportedHookConsentKnown", "false"},
        {"tovrel.reportedHookConnectionAllowed", "false"},
        {"tovrel.autoGraceSecs", "300"},
        {"tovrel.enabledSources", "{}"},
        {"tovrel.deletedSources", "{}"},
        {"tovrel.virtualDisplayEnabled", "true"},
        {"tovrel.resumeOnLaunch", "true"},
        {"tovrel.wasActive", "false"},
        {"tovrel.skinId", "\"classic\""},
        {"tovrel.didOnboard", "false"},
    };
    // Equal sizes, together with at() throwing for an unknown key, make both tables cover the same
    // keys. A reader added without a default fails here.
    ASSERT_EQ(defaults.size(), readers().size());
    for (const auto& [key, expected] : defaults) EXPECT_EQ(readers().at(key)(), expected) << key;
    // Reading wrote nothing.
    EXPECT_TRUE(store_->dictionaryRepresentation().empty());
}

TEST_F(SettingsTest, ReadRules) {
    // Each row holds a key, the JSON put under it and the printed result of its accessor. For
    // instance, 20.0 is integral and reads as 20, while 20.5 gives the default 5. 1e300 and
    // 18446744073709551615 are whole numbers too, but neither fits a signed 64-bit integer, so
    // they also give 5.
    struct Case {
        const char* key;
        const char* stored;  // JSON text
        const char* reads;
    } cases[] = {
        // Whole numbers: as stored when exactly integral, however large or small; else the default.
        {"tovrel.dontDiePct", "37", "37"},
        {"tovrel.dontDiePct", "-4", "-4"},
        {"tovrel.dontDiePct", "1000", "1000"},
        {"tovrel.dontDiePct", "20.0", "20"},
        {"tovrel.dontDiePct", "20.5", "5"},
        {"tovrel.dontDiePct", "\"20\"", "5"},
        {"tovrel.dontDiePct", "true", "5"},
        {"tovrel.dontDiePct", "1e300", "5"},
        {"tovrel.dontDiePct", "18446744073709551615", "5"},
        {"tovrel.dontDiePct", "[10]", "5"},
        // Never below 300.
        {"tovrel.autoGraceSecs", "60", "300"},
        {"tovrel.autoGraceSecs", "-1", "300"},
        {"tovrel.autoGraceSecs", "900", "900"},
        {"tovrel.autoGraceSecs", "900.5", "300"},
        {"tovrel.autoGraceSecs", "\"900\"", "300"},
        // Boolean rule: a Boolean, or the numbers 0 and 1; anything else is the key's default.
        {"tovrel.dontDieEnabled", "false", "false"},
        {"tovrel.dontDieEnabled", "0", "false"},
        {"tovrel.dontDieEnabled", "\"NO\"", "true"},
        {"tovrel.dontDieEnabled", "\"false\"", "true"},
        {"tovrel.dontDieEnabled", "2", "true"},
        {"tovrel.roastEnabled", "0.0", "false"},
        {"tovrel.walkEnabled", "null", "true"},
        {"tovrel.autoSourceEnabled", "1", "true"},
        {"tovrel.autoSourceEnabled", "\"YES\"", "false"},
        {"tovrel.autoSourceEnabled", "-1", "false"},
        {"tovrel.reportedHookConsentKnown", "true", "true"},
        {"tovrel.reportedHookConnectionAllowed", "{}", "false"},
        {"tovrel.virtualDisplayEnabled", "0", "false"},
        {"tovrel.resumeOnLaunch", "[]", "true"},
        // The store's own Boolean reading: strings and other numbers convert.
        {"tovrel.wasActive", "\"YES\"", "true"},
        {"tovrel.wasActive", "\"no\"", "false"},
        {"tovrel.wasActive", "2", "true"},
        {"tovrel.wasActive", "[true]", "false"},
        {"tovrel.didOnboard", "\"1\"", "true"},
        // The store's own string reading: a number gives its text, anything else the default.
        {"tovrel.skinId", "\"mallard\"", "\"mallard\""},
        {"tovrel.skinId", "\"\"", "\"\""},
        {"tovrel.skinId", "7", "\"7\""},
        {"tovrel.skinId", "[\"mallard\"]", "\"classic\""},
        {"tovrel.skinId", "null", "\"classic\""},
        // Set rule: an array of strings only; duplicates collapse.
        {"tovrel.enabledSources", "[\"b\",\"a\",\"b\"]", "{a,b}"},
        {"tovrel.enabledSources", "[\"a\",1]", "{}"},
        {"tovrel.enabledSources", "\"a\"", "{}"},
        {"tovrel.enabledSources", "[]", "{}"},
        {"tovrel.deletedSources", "[\"Ollama\"]", "{Ollama}"},
        {"tovrel.deletedSources", "{\"Ollama\":true}", "{}"},
    };
    for (const auto& c : cases) {
        store(c.key, c.stored);
        // The accessor is looked up by the same key the value was stored under, so a reader that
        // used another key would show its default here.
        EXPECT_EQ(readers().at(c.key)(), c.reads) << c.key << " = " << c.stored;
        // A malformed value stays as it is until it is overwritten.
        EXPECT_EQ(stored(c.key), platform::parseJson(c.stored)) << c.key;
        // Removing the key returns the store to empty, so no row depends on the one before it.
        store_->remove(c.key);
    }
}

TEST_F(SettingsTest, WritesStoreTheirKeyUnchecked) {
    // The floor of 300 is applied on reading, not on writing: the store holds 60 while the
    // accessor answers 300. A value of 900 is above the floor and comes back unchanged.
    Settings::setAutoGraceSecs(60);
    EXPECT_EQ(stored("tovrel.autoGraceSecs"), Json(60));
    EXPECT_EQ(Settings::autoGraceSecs(), 300);
    Settings::setAutoGraceSecs(900);
    EXPECT_EQ(Settings::autoGraceSecs(), 900);

    Settings::setDontDiePct(37);
    EXPECT_EQ(Settings::dontDiePct(), 37);
    Settings::setDontDieEnabled(false);
    EXPECT_EQ(stored("tovrel.dontDieEnabled"), Json(false));
    // An empty id is a stored value like any other; only a missing or unusable one gives
    // "classic".
    Settings::setSkinId("");
    EXPECT_EQ(Settings::skinId(), "");
    Settings::setWasActive(true);
    Settings::setDidOnboard(true);
    EXPECT_TRUE(Settings::wasActive() && Settings::didOnboard());

    // The setter takes a set, so the array is written in sorted order whatever order the caller
    // used.
    Settings::setEnabledSources({"b", "a"});
    EXPECT_EQ(stored("tovrel.enabledSources"), Json::array({"a", "b"}));

    // This one setter writes two settings. Storing the answer also marks the consent as known, so
    // a refusal can be told from a question not yet answered, where both read false.
    Settings::setReportedHookConnectionAllowed(false);
    EXPECT_TRUE(Settings::reportedHookConsentKnown());
    EXPECT_FALSE(Settings::reportedHookConnectionAllowed());
    Settings::setReportedHookConnectionAllowed(true);
    EXPECT_TRUE(Settings::reportedHookConnectionAllowed());

    // Each value went to the store and nowhere else.
    EXPECT_EQ(UserDefaults::atPath(store_->filePath())->dictionaryRepresentation(), store_->dictionaryRepresentation());
}

TEST_F(SettingsTest, SourceSetsAreRewrittenWholeAndSorted) {
    // One element that is not a string spoils the whole array, so "Claude" reads as not enabled
    // although it is in there.
    store("tovrel.enabledSources", R"(["Claude", 1])");
    EXPECT_FALSE(Settings::isSourceEnabled("Claude"));
    // The change starts from the set as it reads, which is empty here, adds the name and writes
    // the whole array back. That is why neither "Claude" nor the 1 survives.
    Settings::setSource("Codex", true);
    EXPECT_EQ(stored("tovrel.enabledSources"), Json::array({"Codex"}));  // the malformed value is gone
    Settings::setSource("Claude", true);
    EXPECT_EQ(stored("tovrel.enabledSources"), Json::array({"Claude", "Codex"}));
    EXPECT_TRUE(Settings::isSourceEnabled("Claude"));
    // Names are compared exactly, including their case.
    EXPECT_FALSE(Settings::isSourceEnabled("claude"));
    Settings::setSource("Claude", false);
    EXPECT_EQ(Settings::enabledSources(), Strings{"Codex"});

    // Removing a name that is not there still writes the (unchanged) sorted array.
    Settings::setSourceDeleted("Ollama", false);
    EXPECT_EQ(stored("tovrel.deletedSources"), Json::array());
    // The deleted names are a set of their own under another key; adding one there does not put it
    // among the enabled ones.
    Settings::setSourceDeleted("Ollama", true);
    EXPECT_TRUE(Settings::isSourceDeleted("Ollama"));
    EXPECT_FALSE(Settings::isSourceEnabled("Ollama"));
}

TEST_F(SettingsTest, MigrationMovesTheSixKeysOnce) {
    {
        auto old = legacy();
        old->setInteger("tovrel.dontDiePct", 10);
        old->set("tovrel.skinId", "mallard");
        old->set("tovrel.wasActive", "YES");  // any kind moves unchanged
        old->setBool("tovrel.walkEnabled", false);  // not one of the six
    }
    // The store already holds a value for two of the keys, one with a counterpart in the legacy
    // domain and one without. The first must give way, from 20 to 10, and the second must stay
    // false.
    Settings::setDontDiePct(20);
    Settings::setResumeOnLaunch(false);

    Settings::migrateLegacyDefaultsIfNeeded();
    EXPECT_EQ(Settings::dontDiePct(), 10);
    EXPECT_EQ(Settings::skinId(), "mallard");
    // The raw value is checked, not the accessor: wasActive would read true either way, but only
    // the raw value shows that the string was not turned into a Boolean.
    EXPECT_EQ(stored("tovrel.wasActive"), Json("YES"));
    EXPECT_FALSE(Settings::resumeOnLaunch());  // nothing in the legacy domain: the store keeps its own
    EXPECT_FALSE(stored("tovrel.walkEnabled"));
    EXPECT_EQ(stored("tovrel.legacyMigrated"), Json(true));
    // Values are moved, not copied: the keys that were taken are gone from the legacy domain, and
    // the one that is not migrated is still there.
    EXPECT_EQ(legacy()->dictionaryRepresentation(), (Json{{"tovrel.walkEnabled", false}}));

    // Later values in the legacy domain are never taken.
    legacy()->setInteger("tovrel.dontDiePct", 50);
    // The marker set by the first run ends this one before it takes anything, so the 50 stays in
    // the legacy domain and the store keeps 10.
    Settings::migrateLegacyDefaultsIfNeeded();
    EXPECT_EQ(Settings::dontDiePct(), 10);
    EXPECT_EQ(legacy()->object("tovrel.dontDiePct"), Json(50));
}

// A first launch with nothing to take from the legacy domain: none at all, or a FIFO at its file
// (which must not hold the launch up waiting for a writer).
TEST_F(SettingsTest, MigrationFromNothingOnlySetsTheMarker) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> place;
        bool keptThere;  // the legacy file's name still has something at it afterwards
    } cases[] = {
        {"no legacy domain", [](const std::string&) {}, false},
        {"a FIFO", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, true},
    };
    // Only the path is wanted here; each case decides what, if anything, is put there.
    const std::string file = legacy()->filePath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker left by the previous case would make the migration return without looking at
        // the file.
        store_->remove("tovrel.legacyMigrated");
        // mkfifo does not create missing parent folders, so the preferences folder must exist
        // before the case puts anything in it.
        platform::Files::createDirectories(platform::Files::dirName(file));
        c.place(file);
        testing::internal::CaptureStderr();
        // Opening a FIFO for reading normally blocks until something opens it for writing, so the
        // call is given five seconds and a way to release the pipe if it gets stuck.
        EXPECT_TRUE(testenv::returnsWithin(5, [] { Settings::migrateLegacyDefaultsIfNeeded(); },
                                           [&] { testenv::releaseFifo(file); }))
            << "the migration waited on the legacy file";
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(store_->dictionaryRepresentation(), (Json{{"tovrel.legacyMigrated", true}}));
        // The name itself is examined without following links, so this tells whether anything is
        // left there, whatever its type.
        EXPECT_EQ(platform::Files::attributesNoFollow(file).has_value(), c.keptThere);
        // The whole folder goes, so the next case starts with nothing in the legacy place.
        platform::Files::removeItem(platform::Files::dirName(file));
    }
}

// A damaged legacy file may hold the user's settings: nothing is marked done until it can be read,
// and once it is mended its settings are taken.
TEST_F(SettingsTest, ADamagedLegacyFileIsMigratedOnceMended) {
    const std::string file = legacy()->filePath();
    platform::Files::createDirectories(platform::Files::dirName(file));
    // The object is cut off after its first entry, so it does not parse, though a person can still
    // see the setting in it.
    platform::Files::writeAtomically(file, "{\"tovrel.dontDiePct\": 10,");
    testing::internal::CaptureStderr();
    Settings::migrateLegacyDefaultsIfNeeded();
    // The second run matters: the first must not have left anything behind that makes a later one
    // treat the damaged file as dealt with.
    Settings::migrateLegacyDefaultsIfNeeded();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(store_->dictionaryRepresentation(), Json::object()) << "neither taken nor marked";

    platform::Files::writeAtomically(file, "{\"tovrel.dontDiePct\": 10}");
    // This run can still take the 10 because the earlier ones set no marker. Afterwards the marker
    // is set and the legacy domain is empty, as after an ordinary migration.
    Settings::migrateLegacyDefaultsIfNeeded();
    EXPECT_EQ(Settings::dontDiePct(), 10);
    EXPECT_EQ(stored("tovrel.legacyMigrated"), Json(true));
    EXPECT_EQ(legacy()->dictionaryRepresentation(), Json::object());
}

TEST_F(SettingsTest, TheStoreCanBeReplacedAndPutBack) {
    auto other = UserDefaults::atPath(home_.dir() + "/other.json");
    // From here the accessors use the other store, which this test owns, so it must be taken out
    // again before the function ends.
    UserDefaults* mine = Settings::setD(other.get());
    EXPECT_EQ(mine, store_.get());
    Settings::setDontDiePct(42);
    EXPECT_EQ(other->integerForKey("tovrel.dontDiePct"), 42);
    EXPECT_FALSE(stored("tovrel.dontDiePct"));
    Settings::setD(mine);
    // The default shows that the 42 went to the other store only.
    EXPECT_EQ(Settings::dontDiePct(), 5);

    // A null pointer stands for the user's standard store, so d() still has a store to return.
    Settings::setD(nullptr);
    EXPECT_EQ(&Settings::d(), &UserDefaults::standard());
    Settings::setD(mine);
}

}  // namespace
