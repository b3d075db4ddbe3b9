#pragma once
// A MenuController on a simulated Mac of its own, for the controller's logic tests: a virtual clock
// driving the main run loop and the monitors' queues, a fresh HOME and sim root, a preferences store
// of its own, the scripted alert and menu presenters, test mode on, and a log of the calls the
// controller made on the simulated Mac, in order.
//
//   class MyTest : public apptest::ControllerTest {};
//   TEST_F(MyTest, ...) {
//       start();                          // setup(), as the delegate runs it at launch
//       c().setMode(MenuController::Mode::on);
//       advance(1.5);                     // the settled screen pass runs
//       EXPECT_EQ(statusFile()["active"], true);
//   }
//
// The call log records, while recording() is on: "assert <type>" and "release <type>" (power
// assertions), "sound <name> <volume>", "battery read" (a charge reading), "motion start" and
// "motion stop" (the accelerometer opened and closed), and "publish" (a status-file write, from
// the controller's publishStatus).
//
// Everything here runs on the main thread. The controller is cleaned up (if the test did not) and
// destroyed before the clock and the home go away.

#include "app/MenuController.h"
#include "tests/app/support/OpenController.h"

#include "platform/Json.h"
#include "platform/MotionSensor.h"
#include "platform/PowerAssertions.h"
#include "platform/PowerSources.h"
#include "platform/Services.h"
#include "platform/SystemSounds.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"
#include "platform/ui/ScriptedPresenters.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

class CallLog {
public:
    void add(std::string call) {
        if (recording) calls.push_back(std::move(call));
    }
    // The calls so far, emptying the log.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    bool recording = false;
    std::vector<std::string> calls;
};

// The controller with its status-file writes logged, its state open to the tests that set and
// read it.
class RecordingController : public OpenController {
public:
    explicit RecordingController(CallLog& log) : log_(log) {}
    // Logged as one call: what the publish itself reads is not.
    void publishStatus() override {
        log_.add("publish");
        const bool recording = std::exchange(log_.recording, false);
        MenuController::publishStatus();
        log_.recording = recording;
    }

private:
    CallLog& log_;
};

// Decorators over the simulated Mac's services: each logs, then forwards to the implementation that
// was installed before it.
class RecordingAssertions : public platform::PowerAssertions {
public:
    RecordingAssertions(CallLog& log, platform::PowerAssertions& next) : log_(log), next_(next) {}
    int createWithName(const std::string& type, int level, const std::string& name, AssertionID* id) override;
    int release(AssertionID id) override;

private:
    CallLog& log_;
    platform::PowerAssertions& next_;
    std::map<AssertionID, std::string> types_;
};

class RecordingPowerSources : public platform::PowerSources {
public:
    RecordingPowerSources(CallLog& log, platform::PowerSources& next) : log_(log), next_(next) {}
    std::optional<std::vector<platform::Json>> descriptions() override;
    std::unique_ptr<platform::PowerSourceRunLoopSource> createRunLoopSource(std::function<void()> callback) override {
        return next_.createRunLoopSource(std::move(callback));
    }

private:
    CallLog& log_;
    platform::PowerSources& next_;
};

class RecordingSounds : public platform::SystemSounds {
public:
    RecordingSounds(CallLog& log, platform::SystemSounds& next) : log_(log), next_(next) {}
    bool exists(const std::string& name) override { return next_.exists(name); }
    bool play(const std::string& name, double volume) override;

private:
    CallLog& log_;
    platform::SystemSounds& next_;
};

class RecordingSensors : public platform::SensorRegistry {
public:
    RecordingSensors(CallLog& log, platform::SensorRegistry& next) : log_(log), next_(next) {}
    std::optional<std::vector<Service>> matchingServices(const std::string& className) override;
    void setProperty(Service service, const std::string& key, std::int32_t value) override {
        next_.setProperty(service, key, value);
    }
    std::unique_ptr<platform::HIDDevice> createDevice(Service service) override;

private:
    CallLog& log_;
    platform::SensorRegistry& next_;
};

class ControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();

    ControllerTest();
    ~ControllerTest() override;

    RecordingController& c() { return *controller; }
    platform::VirtualClock& clock() { return clockScope_.clock(); }
    const std::string& home() const { return home_.home(); }

    // setup(), as the application delegate runs it; the log records from here on unless told not to.
    void start(bool record = false);
    // cleanup(), as termination runs it (the fixture runs it at the end if the test did not).
    void quit();
    // The next launch on the same Mac and preferences: the running controller quits, a new one is
    // made (not set up: call start()).
    void relaunch();
    void advance(double seconds) { clock().advance(seconds); }
    std::vector<std::string> calls() { return log.take(); }

    // `simmac ARGS...` as another process; fails the test on a non-zero exit.
    static void simmac(const std::vector<std::string>& args);
    // The power source the controller sees, changed on the simulated Mac and read at once.
    void setPower(bool battery, int percent = 100);

    // ~/.tovrel/status.json parsed (an empty object when missing or not JSON), and its bytes.
    platform::Json statusFile() const;
    std::string statusFileBytes() const;

    // A source folder with a recipe naming `key`, trusted or not, and a receipt in it `ageSecs` old
    // by the virtual wall clock.
    void recipe(const std::string& slug, const std::string& key, const std::string& displayName = "");
    std::string receipt(const std::string& slug, const std::string& id, const std::string& text, double ageSecs = 0);

    // What `fn` wrote to standard error.
    static std::string stderrOf(const std::function<void()>& fn);

    // The visible rows of the status menu, separators as "-".
    std::vector<std::string> visibleRows() const;

    CallLog log;
    ui::ScriptedAlertPresenter alerts;
    ui::ScriptedMenuPresenter menus;
    std::shared_ptr<RecordingController> controller;

private:
    platform::VirtualClockScope clockScope_;
    testenv::TempHome home_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    platform::UserDefaults* previousDefaults_ = nullptr;
    std::unique_ptr<RecordingAssertions> assertions_;
    std::unique_ptr<RecordingPowerSources> powerSources_;
    std::unique_ptr<RecordingSounds> sounds_;
    std::unique_ptr<RecordingSensors> sensors_;
    std::vector<std::function<void()>> restore_;
    bool started_ = false;
    bool quit_ = false;
};

}  // namespace apptest
