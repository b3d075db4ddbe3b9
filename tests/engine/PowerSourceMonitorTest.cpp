// The power-source monitor: reading the source and the charge from the system's descriptions, and
// reporting changes in the default run-loop mode only, also when `simmac` changes the Mac from
// another process.

#include "engine/PowerSourceMonitor.h"

#include "platform/RunLoop.h"
#include "tests/engine/support/SimMac.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using platform::Json;
using Source = PowerSourceMonitor::Source;

// Power sources a test writes by hand; its notification is an eventfd the test makes readable.
class FakePowerSources : public platform::PowerSources {
public:
    // nullopt stands for a system that gives no information, an empty list for one that lists no
    // sources. Changing it tells the monitor nothing by itself; a started monitor hears of it
    // through notify() and a dispatch.
    std::optional<std::vector<Json>> info = std::vector<Json>{};
    // Counted up in the source's constructor and down in its destructor, so it shows whether the
    // monitor really destroys its source on a restart and on stop.
    int liveSources = 0;
    // Borrowed numbers: each source opens and closes its own descriptor.
    std::vector<int> fds;

    std::optional<std::vector<Json>> descriptions() override { return info; }

    // The caller owns the source, which keeps a plain pointer to this fake and uses it when
    // destroyed. The monitor must therefore go first, which the tests ensure by declaring it after
    // the fixture.
    std::unique_ptr<platform::PowerSourceRunLoopSource> createRunLoopSource(std::function<void()> cb) override {
        struct Src : platform::PowerSourceRunLoopSource {
            FakePowerSources* owner;
            // Non-blocking, so a perform() with nothing pending fails its read and returns instead
            // of hanging the loop.
            int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            std::function<void()> callback;
            Src(FakePowerSources* o, std::function<void()> c) : owner(o), callback(std::move(c)) {
                ++owner->liveSources;
                owner->fds.push_back(fd);
            }
            ~Src() override {
                --owner->liveSources;
                // Taken off the list before the close, or notify() could write to a dead
                // descriptor or to one whose number was reused.
                std::erase(owner->fds, fd);
                ::close(fd);
            }
            int descriptor() const override { return fd; }
            void perform() override {
                std::uint64_t n;
                // Reading sets the eventfd's counter back to 0, so two notifications before a
                // dispatch leave 2 to read and cause one callback. An empty std::function is
                // skipped because calling it would throw.
                if (::read(fd, &n, sizeof n) == sizeof n && callback) callback();
            }
        };
        return std::make_unique<Src>(this, std::move(cb));
    }

    // The system says "the power sources changed" to every live source.
    void notify() {
        for (int fd : fds) {
            std::uint64_t one = 1;
            // An eventfd takes writes of 8 bytes. A failed ASSERT here leaves only notify(), and
            // the calling test goes on.
            ASSERT_EQ(::write(fd, &one, sizeof one), (ssize_t)sizeof one);
        }
    }
};

Json state(const char* s) { return {{"Power Source State", s}}; }
// Takes Json and not int, so that a case can pass 50.0 or "50" as a capacity.
Json capacities(Json current, Json max) { return {{"Current Capacity", current}, {"Max Capacity", max}}; }

// The scope holds a pointer to the fake, so the fake is declared first and destroyed last.
struct Fixture {
    FakePowerSources fake;
    platform::ServiceScope<platform::PowerSources> scope{&fake};
};

TEST(PowerSourceMonitor, DetectTable) {
    Fixture f;
    struct Case {
        const char* name;
        std::optional<std::vector<Json>> info;
        Source expected;
    };
    const Case cases[] = {
        {"no information", std::nullopt, Source::unknown},
        {"no sources", std::vector<Json>{}, Source::unknown},
        {"mains", std::vector<Json>{state("AC Power")}, Source::ac},
        {"battery", std::vector<Json>{state("Battery Power")}, Source::battery},
        {"any other text is battery", std::vector<Json>{state("ac power")}, Source::battery},
        {"the first state decides", std::vector<Json>{state("Battery Power"), state("AC Power")}, Source::battery},
        {"non-dictionaries and non-text states are skipped",
         std::vector<Json>{Json("AC Power"), Json{{"Power Source State", 1}}, state("AC Power")}, Source::ac},
        {"no description has a state", std::vector<Json>{capacities(50, 100)}, Source::unknown},
    };
    // Never started: detect() reads the descriptions on demand. One monitor serves all rows, so a
    // result carried over from the row before would show.
    PowerSourceMonitor monitor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.fake.info = c.info;
        EXPECT_EQ(monitor.detect(), c.expected);
    }
}

TEST(PowerSourceMonitor, BatteryPercentIsComputedInIntegers) {
    Fixture f;
    struct Case {
        const char* name;
        std::vector<Json> info;
        std::optional<int> expected;
    };
    // 29 of 100 is there because 0.29 * 100 in doubles is just under 29 and would truncate to 28.
    // For 2 of 3, 200 / 3 gives 66. In the last row 9000000000000000000 fits 64 bits, but a
    // hundred times that does not.
    const Case cases[] = {
        {"57 of 100 reads as itself", {capacities(57, 100)}, 57},
        {"29 of 100", {capacities(29, 100)}, 29},
        {"58 of 100", {capacities(58, 100)}, 58},
        {"50 of 200", {capacities(50, 200)}, 25},
        {"truncated", {capacities(2, 3)}, 66},
        {"no maximum", {{{"Current Capacity", 50}}}, std::nullopt},
        {"maximum 0", {capacities(50, 0)}, std::nullopt},
        {"negative maximum", {capacities(50, -1)}, std::nullopt},
        {"capacities that are not integers", {capacities(50.0, 100), capacities("50", 100)}, std::nullopt},
        {"the first qualifying source", {capacities(1, 0), Json("x"), capacities(30, 100), capacities(90, 100)}, 30},
        {"huge capacities do not overflow", {capacities(9000000000000000000LL, 9000000000000000000LL)}, 100},
    };
    PowerSourceMonitor monitor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.fake.info = c.info;
        EXPECT_EQ(monitor.batteryPercent(), c.expected);
    }
    f.fake.info = std::nullopt;
    EXPECT_EQ(monitor.batteryPercent(), std::nullopt);
}

TEST(PowerSourceMonitor, ReportsOnlyRealChangesThroughOneSource) {
    Fixture f;
    f.fake.info = std::vector<Json>{state("Battery Power")};
    PowerSourceMonitor monitor;
    std::vector<Source> reported;
    monitor.start();
    monitor.start();  // starts afresh: still exactly one source
    // Set after both starts, so the list holds only what notifications bring.
    monitor.onChange = [&](Source s) { reported.push_back(s); };
    EXPECT_EQ(monitor.current, Source::battery);
    EXPECT_EQ(f.fake.liveSources, 1);

    auto& loop = platform::RunLoop::main();
    // An unknown reading must not replace current. If it did, the battery reading that follows
    // would look like a change and be reported.
    f.fake.info = std::vector<Json>{};  // an unreadable moment
    f.fake.notify();
    loop.dispatch();
    f.fake.info = std::vector<Json>{state("Battery Power")};  // no change
    f.fake.notify();
    loop.dispatch();
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(monitor.current, Source::battery);

    f.fake.info = std::vector<Json>{state("AC Power")};
    f.fake.notify();
    loop.dispatch();
    EXPECT_EQ(reported, std::vector<Source>{Source::ac});
    EXPECT_EQ(monitor.current, Source::ac);

    monitor.stop();
    EXPECT_EQ(f.fake.liveSources, 0);
    EXPECT_EQ(monitor.current, Source::ac);  // the reading survives stop
}

TEST(PowerSourceMonitor, ChangesWaitWhileAMenuIsTracked) {
    Fixture f;
    f.fake.info = std::vector<Json>{state("AC Power")};
    PowerSourceMonitor monitor;
    monitor.start();
    int calls = 0;
    monitor.onChange = [&](Source) { ++calls; };

    auto& loop = platform::RunLoop::main();
    // The monitor's source is not served in this mode, so the dispatch below leaves the eventfd
    // unread. It stays readable, and the first dispatch after popMode() delivers the change late
    // but not lost.
    loop.pushMode(platform::RunLoopMode::EventTracking);
    f.fake.info = std::vector<Json>{state("Battery Power")};
    f.fake.notify();
    loop.dispatch();
    EXPECT_EQ(calls, 0);
    loop.popMode();
    loop.dispatch();
    EXPECT_EQ(calls, 1);
    monitor.stop();
}

TEST(PowerSourceMonitor, FollowsSimmacInAnotherProcess) {
    enginetest::SimMac mac;
    PowerSourceMonitor monitor;
    monitor.start();
    EXPECT_EQ(monitor.current, Source::ac);
    EXPECT_EQ(monitor.batteryPercent(), 100);
    std::vector<Source> reported;
    bool onMainThread = true;
    monitor.onChange = [&](Source s) {
        onMainThread = onMainThread && platform::MainQueue::isMainThread();
        reported.push_back(s);
    };

    // Only the charge changes while the source is still mains, so no report may come of it; the
    // exact list below would show one.
    ASSERT_EQ(enginetest::simmac({"battery", "57"}), 0);
    ASSERT_EQ(enginetest::simmac({"power", "battery"}), 0);
    // Waiting here is needed: were the Mac switched back to mains at once, the monitor might read
    // only the final state and never see the battery.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !reported.empty(); }, 10.0));
    ASSERT_EQ(enginetest::simmac({"power", "ac"}), 0);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return reported.size() >= 2; }, 10.0));
    EXPECT_EQ(reported, (std::vector<Source>{Source::battery, Source::ac}));
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(monitor.current, Source::ac);
    EXPECT_EQ(monitor.batteryPercent(), 57);
    monitor.stop();
}

}  // namespace
