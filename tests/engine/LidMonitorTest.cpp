// The lid monitor: the lid state from the root power domain, changes made by `simmac` in another
// process reported on the main thread, every system object given back, and a Mac without a lid.

#include "engine/LidMonitor.h"

#include "platform/RunLoop.h"
#include "sim/Machine.h"
#include "tests/engine/support/SimMac.h"

#include <gtest/gtest.h>

namespace {

using platform::Json;

bool runUntil(const std::function<bool()>& done) { return platform::RunLoop::main().runUntil(done, 10.0); }

TEST(LidMonitor, ReportsLidChangesMadeByAnotherProcess) {
    enginetest::SimMac mac;
    LidMonitor monitor;
    std::vector<bool> reported;
    bool onMainThread = true;
    monitor.start();
    monitor.onChange = [&](bool closed) {
        onMainThread = onMainThread && platform::MainQueue::isMainThread();
        reported.push_back(closed);
    };
    ASSERT_EQ(monitor.isClosed, std::optional<bool>(false));

    ASSERT_EQ(enginetest::simmac({"lid", "closed"}), 0);
    ASSERT_TRUE(runUntil([&] { return !reported.empty(); }));
    // Messages about anything else (here the power source) re-read the lid and report nothing: the
    // next report must be the lid opening, with nothing in between.
    ASSERT_EQ(enginetest::simmac({"power", "battery"}), 0);
    ASSERT_EQ(enginetest::simmac({"lid", "open"}), 0);
    ASSERT_TRUE(runUntil([&] { return reported.size() >= 2; }));
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    EXPECT_EQ(monitor.isClosed, std::optional<bool>(false));
    EXPECT_TRUE(onMainThread);
    monitor.stop();
}

TEST(LidMonitor, StartsOnceStopsCleanlyAndRereadsOnRestart) {
    enginetest::SimMac mac;
    LidMonitor monitor;
    int calls = 0;
    monitor.onChange = [&](bool) { ++calls; };
    monitor.start();
    const size_t armed = mac.rootDomain.liveObjects();
    EXPECT_EQ(armed, 2u);  // the service and the notification
    monitor.start();       // already armed: nothing new
    EXPECT_EQ(mac.rootDomain.liveObjects(), armed);

    monitor.stop();
    EXPECT_EQ(mac.rootDomain.liveObjects(), 0u);
    EXPECT_EQ(monitor.isClosed, std::optional<bool>(false));  // the reading survives stop

    sim::Machine::update([](Json& s) { s["lid"]["closed"] = true; });
    monitor.start();  // re-reads without reporting
    EXPECT_EQ(monitor.isClosed, std::optional<bool>(true));
    EXPECT_EQ(mac.rootDomain.liveObjects(), armed);
    EXPECT_EQ(calls, 0);
    monitor.stop();
}

// A Mac without a lid: the root power domain has no clamshell property. Counts what is asked of it.
class NoLidDomain : public platform::RootPowerDomain {
public:
    int servicesOut = 0;
    int portsMade = 0;
    Object matchingService(const std::string& cls) override {
        if (cls != serviceClass) return 0;
        ++servicesOut;
        return 7;
    }
    std::optional<Json> property(Object, const std::string&) override { return std::nullopt; }
    std::unique_ptr<platform::NotificationPort> createNotificationPort() override {
        ++portsMade;
        return nullptr;
    }
    int addInterestNotification(platform::NotificationPort&, Object, const std::string&,
                                std::function<void(std::uint32_t)>, Object*) override {
        return 1;
    }
    void release(Object) override { --servicesOut; }
};

TEST(LidMonitor, AMacWithoutALidArmsNothing) {
    NoLidDomain domain;
    platform::ServiceScope<platform::RootPowerDomain> scope(&domain);
    LidMonitor monitor;
    bool called = false;
    monitor.onChange = [&](bool) { called = true; };
    monitor.start();
    EXPECT_FALSE(monitor.isClosed.has_value());
    EXPECT_EQ(domain.portsMade, 0);
    EXPECT_EQ(domain.servicesOut, 0);
    EXPECT_EQ(LidMonitor::readClamshellState(), std::nullopt);
    EXPECT_EQ(domain.servicesOut, 0);
    monitor.stop();
    EXPECT_FALSE(called);
}

}  // namespace
