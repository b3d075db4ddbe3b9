#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"

#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

// A file that does not parse as a domain holds the user's settings all the same: it is copied aside
// before the first write replaces it, and the newest three copies are kept.
TEST_F(UserDefaultsTest, ADamagedFileIsSetAsideBeforeTheDefaultsGoOn) {
    VirtualClockScope clock;
    const std::string dir = Files::dirName(file_);
    const char* damaged[] = {"{\"a\": tr", "[1,2]", "", "\xFF\xFE"};
    std::vector<std::string> asides;
    for (const char* bytes : damaged) {
        SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
        clock.clock().jumpWall(3600);
        Files::createDirectories(dir);
        Files::writeAtomically(file_, bytes);
        testing::internal::CaptureStderr();
        auto store = UserDefaults::atPath(file_);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(store->dictionaryRepresentation().empty());

        const auto listed = Files::list(dir);
        ASSERT_FALSE(listed.empty());
        const std::string aside = listed.back();  // the names sort by time
        EXPECT_EQ(aside.rfind("test.json.unreadable-", 0), 0u) << aside;
        EXPECT_EQ(aside.size(), std::string("test.json.unreadable-20270115T080000Z").size()) << aside;
        asides.push_back(aside);
        EXPECT_EQ(Files::read(Files::join(dir, aside)), bytes);
        EXPECT_EQ(Files::attributes(Files::join(dir, aside))->mode, 0600u);
        EXPECT_EQ(err, "[Tovrel] Preferences: " + file_ + " could not be read; set aside as " + Files::join(dir, aside) +
                           "; going on with the defaults\n");

        store->setInteger("n", 2);
        EXPECT_EQ(UserDefaults::atPath(file_)->integerForKey("n"), 2);
    }
    // The oldest copy went with the fourth.
    std::vector<std::string> expected = {"test.json", asides[1], asides[2], asides[3]};
    EXPECT_EQ(Files::list(dir), expected);
    EXPECT_EQ(asides[0].substr(21), "20270115T090000Z") << "the UTC time of the first";
}

// Nothing at the name that can be read as a file holds settings: a FIFO, a folder or a link that
// leads nowhere is an empty domain, found at once, and a write puts a file in its place where it
// can. A link to a file is followed, so the file itself is read and written.
TEST_F(UserDefaultsTest, WhatIsNoRegularFileIsAnEmptyDomainAndNeverBlocks) {
    Files::createDirectories(Files::dirName(file_));
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    std::unique_ptr<UserDefaults> store;
    EXPECT_TRUE(testenv::returnsWithin(5, [&] { store = UserDefaults::atPath(file_); },
                                       [&] { testenv::releaseFifo(file_); }))
        << "the open waited for a writer";
    EXPECT_TRUE(store->dictionaryRepresentation().empty());
    store->setInteger("n", 1);
    EXPECT_EQ(Files::attributesNoFollow(file_)->type, FileType::Regular);
    EXPECT_EQ(UserDefaults::atPath(file_)->integerForKey("n"), 1);

    const std::string real = home_.dir() + "/dotfiles/test.json";
    Files::createDirectories(Files::dirName(real));
    Files::writeAtomically(real, R"({"k":"kept"})");
    Files::removeItem(file_);
    ASSERT_EQ(::symlink(real.c_str(), file_.c_str()), 0);
    auto linked = UserDefaults::atPath(file_);
    EXPECT_EQ(linked->stringForKey("k"), "kept");
    linked->setInteger("n", 3);
    EXPECT_EQ(Files::attributesNoFollow(file_)->type, FileType::Symlink);
    EXPECT_EQ(UserDefaults::atPath(real)->integerForKey("n"), 3);

    Files::removeItem(file_);
    Files::createDirectories(file_);
    EXPECT_TRUE(UserDefaults::atPath(file_)->dictionaryRepresentation().empty());
    EXPECT_EQ(Files::list(Files::dirName(file_)), std::vector<std::string>{"test.json"}) << "nothing set aside";
}

// A file that is there but cannot be read may hold settings this run cannot see: it is kept as it
// is, and what the run sets lasts only as long as the run.
TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    Files::createDirectories(Files::dirName(file_));
    Files::writeAtomically(file_, R"({"k":"mine"})", 0000);
    const auto check = [&] {
        testing::internal::CaptureStderr();
        auto store = UserDefaults::atPath(file_);
        const std::string err = testing::internal::GetCapturedStderr();
        store->setInteger("n", 1);
        return std::string(store->integerForKey("n") == 1 ? "kept in memory; " : "lost; ") + err;
    };
    std::string report;
    if (::geteuid() == 0) {
        // Root reads anything: the store is opened by a user the file does not let in.
        ::chmod(home_.dir().c_str(), 0755);
        ::chmod(Files::dirName(file_).c_str(), 0777);
        report = testenv::asUnprivilegedUser(check);
    } else {
        report = check();
    }
    EXPECT_EQ(report, "kept in memory; [Tovrel] Preferences: " + file_ +
                          " could not be read (Permission denied); it is left as it is and nothing is saved to it "
                          "in this run\n");
    ::chmod(file_.c_str(), 0600);
    EXPECT_EQ(Files::read(file_), R"({"k":"mine"})");
}

// A file that opens but whose read fails is kept the same way, and the message names that read's
// own error. This process's memory from address 0 is such a file: every read of it fails with EIO.
TEST_F(UserDefaultsTest, AReadThatFailsIsNamedByItsOwnError) {
    Files::createDirectories(Files::dirName(file_));
    ASSERT_EQ(::symlink("/proc/self/mem", file_.c_str()), 0);
    testing::internal::CaptureStderr();
    auto store = UserDefaults::atPath(file_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Tovrel] Preferences: " + file_ +
                  " could not be read (Input/output error); it is left as it is and nothing is saved to it in this run\n");
    store->setInteger("n", 1);
    EXPECT_EQ(store->integerForKey("n"), 1);
    EXPECT_EQ(Files::attributesNoFollow(file_)->type, FileType::Symlink) << "not written over";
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

// A reader that keeps what it read tells by the version whether to read again: every change gives a
// new one, a read or a removal of nothing keeps it, and a store opened on the same file (or put in
// place of another) never shares one.
TEST_F(UserDefaultsTest, TheVersionChangesWithEveryChangeAndOnlyThen) {
    auto store = UserDefaults::atPath(file_);
    auto last = store->version();
    auto changed = [&] {
        const bool differs = store->version() != last;
        last = store->version();
        return differs;
    };
    store->set("k", Json::array({"a"}));
    EXPECT_TRUE(changed()) << "set";
    (void)store->arrayForKey("k");
    (void)store->boolForKey("missing");
    EXPECT_FALSE(changed()) << "reads";
    store->set("k", Json::array({"a"}));
    EXPECT_TRUE(changed()) << "the same value set again";
    store->remove("missing");
    EXPECT_FALSE(changed()) << "removing nothing";
    store->remove("k");
    EXPECT_TRUE(changed()) << "remove";
    EXPECT_NE(UserDefaults::atPath(file_)->version(), store->version()) << "another store on the file";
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
