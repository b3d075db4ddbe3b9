#include "platform/Files.h"
#include "platform/UserDefaults.h"

#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace platform;

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    testenv::TempHome home_;
    std::string file_ = home_.dir() + "/prefs/test.json";
};

TEST_F(UserDefaultsTest, TypedReadersFollowThePlatformsConversions) {
    struct Case {
        const char* stored;  // JSON text of the stored value; nullptr for none
        bool asBool;
        std::optional<std::string> asString;
        long long asInteger;
    } cases[] = {
        {nullptr, false, std::nullopt, 0},
        {"true", true, "1", 1},
        {"false", false, "0", 0},
        {"0", false, "0", 0},
        {"7", true, "7", 7},
        {"-2", true, "-2", -2},
        {"0.0", false, "0", 0},
        {"2.75", true, "2.75", 2},
        {"-2.75", true, "-2.75", -2},
        {"1e30", true, "1e+30", 0},
        {"18446744073709551615", true, "18446744073709551615", 9223372036854775807},
        {R"("YES")", true, "YES", 0},
        {R"("yes")", true, "yes", 0},
        {R"("True")", true, "True", 0},
        {R"("no")", false, "no", 0},
        {R"("false")", false, "false", 0},
        {R"("1")", true, "1", 1},
        {R"(" 42abc")", true, " 42abc", 42},
        {R"("-3")", true, "-3", -3},
        {R"("0")", false, "0", 0},
        {R"("")", false, "", 0},
        {R"("maybe")", false, "maybe", 0},
        {"[1]", false, std::nullopt, 0},
        {"{}", false, std::nullopt, 0},
        {"null", false, std::nullopt, 0},
    };
    auto store = UserDefaults::atPath(file_);
    for (const auto& c : cases) {
        if (c.stored) store->set("k", *parseJson(c.stored));
        else store->remove("k");
        const char* shown = c.stored ? c.stored : "(none)";
        EXPECT_EQ(store->boolForKey("k"), c.asBool) << shown;
        EXPECT_EQ(store->stringForKey("k"), c.asString) << shown;
        EXPECT_EQ(store->integerForKey("k"), c.asInteger) << shown;
    }
    store->set("k", Json::array({"a", 1}));
    EXPECT_EQ(store->arrayForKey("k"), Json::array({"a", 1}));
    store->set("k", "a");
    EXPECT_FALSE(store->arrayForKey("k"));
}

TEST_F(UserDefaultsTest, ValuesPersistWithTheirKindsInOneReplacedFile) {
    {
        auto store = UserDefaults::atPath(file_);
        store->setBool("b", true);
        store->setInteger("i", 1);
        store->set("d", 1.0);
        store->set("s", "a/b");
        store->set("a", Json::array({1, "x"}));
        store->set("o", Json{{"k", false}});
        store->set("gone", 3);
        store->remove("gone");
    }
    auto again = UserDefaults::atPath(file_);
    Json all = again->dictionaryRepresentation();
    EXPECT_EQ(all.size(), 6u);
    EXPECT_TRUE(all["b"].is_boolean());
    EXPECT_TRUE(all["i"].is_number_integer());
    EXPECT_TRUE(all["d"].is_number_float());
    EXPECT_EQ(all["s"], "a/b");
    EXPECT_EQ(all["a"], Json::array({1, "x"}));
    EXPECT_EQ(all["o"], (Json{{"k", false}}));
    EXPECT_FALSE(again->object("gone"));

    // Private to the user, and nothing left beside it.
    EXPECT_EQ(Files::attributes(file_)->mode, 0600u);
    EXPECT_EQ(Files::attributes(Files::dirName(file_))->mode, 0700u);
    EXPECT_EQ(Files::list(Files::dirName(file_), true), std::vector<std::string>{"test.json"});
}

TEST_F(UserDefaultsTest, ADamagedFileReadsAsAnEmptyDomainUntilTheNextWrite) {
    for (const char* damaged : {"{\"a\": tr", "[1,2]", "", "\xFF\xFE"}) {
        Files::createDirectories(Files::dirName(file_));
        Files::writeAtomically(file_, damaged);
        auto store = UserDefaults::atPath(file_);
        EXPECT_TRUE(store->dictionaryRepresentation().empty()) << damaged;
        store->setInteger("n", 2);
        EXPECT_EQ(UserDefaults::atPath(file_)->integerForKey("n"), 2) << damaged;
    }
}

TEST_F(UserDefaultsTest, AValueJsonCannotHoldIsRefusedAndChangesNothing) {
    auto store = UserDefaults::atPath(file_);
    store->setInteger("n", 1);
    store->set("n", std::nan(""));
    store->set("s", "bad \xFF");
    EXPECT_EQ(store->object("n"), Json(1));
    EXPECT_FALSE(store->object("s"));
    EXPECT_EQ(UserDefaults::atPath(file_)->dictionaryRepresentation(), (Json{{"n", 1}}));
}

TEST_F(UserDefaultsTest, SuitesAreDomainsUnderThePreferencesFolder) {
    auto suite = UserDefaults::suite("com.example.suite");
    ASSERT_TRUE(suite);
    EXPECT_EQ(suite->filePath(), home_.home() + "/Library/Preferences/com.example.suite.json");
    suite->set("x", "y");
    EXPECT_EQ(UserDefaults::suite("com.example.suite")->stringForKey("x"), "y");
    EXPECT_TRUE(Files::exists(home_.home() + "/Library/Preferences/com.example.suite.json"));

    for (const char* bad : {"", UserDefaults::standardDomain, "..", ".", "../escape", "a/b"})
        EXPECT_FALSE(UserDefaults::suite(bad)) << bad;
}

TEST_F(UserDefaultsTest, WritesFromManyThreadsAllArrive) {
    auto store = UserDefaults::atPath(file_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 20; ++i) {
                store->setInteger("t" + std::to_string(t) + "." + std::to_string(i), i);
                (void)store->integerForKey("t0.0");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(store->dictionaryRepresentation().size(), 160u);
    EXPECT_EQ(UserDefaults::atPath(file_)->dictionaryRepresentation().size(), 160u);
}

}  // namespace
