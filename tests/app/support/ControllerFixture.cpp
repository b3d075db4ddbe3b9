/*
 * Builds the surroundings of a controller test and takes them down again. The constructor puts a
 * recorder in front of four platform services, each writing to one shared call log before
 * forwarding, and then makes the controller, so that its calls pass through them. The helpers
 * drive the controller's life, change the simulated machine, or write and read files under the
 * test's home. The destructor undoes the setup: controller first, then the shared UI objects, then
 * the services and preferences.
 */
#include "tests/app/support/ControllerFixture.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/ui/Application.h"
#include "platform/ui/NotificationCenter.h"
#include "platform/ui/Workspace.h"
#include "sim/Machine.h"
#include "sim/SimulatedMac.h"

#include <cstdio>
#include <sstream>

namespace apptest {

namespace Files = platform::Files;
using platform::Json;

namespace {

// Default stream formatting drops trailing zeros, so 0.5 is logged as "0.5" and 1.0 as "1", where
// std::to_string would give "0.500000".
std::string volumeText(double volume) {
    std::ostringstream out;
    out << volume;
    return out.str();
}

// The accelerometer's device, logging its close.
class RecordingDevice : public platform::HIDDevice {
public:
    // Owns the wrapped device but only refers to the log, which therefore has to outlive every
    // device handed out.
    RecordingDevice(CallLog& log, std::unique_ptr<platform::HIDDevice> next) : log_(log), next_(std::move(next)) {}
    std::optional<Json> property(const std::string& key) const override { return next_->property(key); }
    int open() override { return next_->open(); }
    // The entry is added before the call is forwarded, and on each call, whether or not the device
    // was opened.
    void close() override {
        log_.add("motion stop");
        next_->close();
    }
    void registerInputReportCallback(std::uint8_t* buffer, std::size_t length, ReportCallback callback) override {
        next_->registerInputReportCallback(buffer, length, std::move(callback));
    }
    void scheduleWithRunLoop(platform::RunLoop& loop, platform::RunLoopMode modes) override {
        next_->scheduleWithRunLoop(loop, modes);
    }
    void unscheduleFromRunLoop(platform::RunLoop& loop, platform::RunLoopMode modes) override {
        next_->unscheduleFromRunLoop(loop, modes);
    }

private:
    CallLog& log_;
    std::unique_ptr<platform::HIDDevice> next_;
};

// Installs `mine` in place of the installed implementation of T, which it wraps, and returns how to
// put that back.
template <class T, class Recorder>
std::function<void()> wrap(CallLog& log, std::unique_ptr<Recorder>& slot) {
    // The current implementation must be read before the recorder is installed, or the recorder
    // would forward to itself. The service is given a bare pointer while the slot keeps ownership,
    // so the returned function has to run before the slot is emptied.
    T* previous = &platform::Service<T>::get();
    slot = std::make_unique<Recorder>(log, *previous);
    platform::Service<T>::install(slot.get());
    return [previous] { platform::Service<T>::install(previous); };
}

}  // namespace

// The attempt is logged before its outcome is known, so a failed one shows up too. Only a
// successful one is remembered by id, because release() receives the id and not the type.
int RecordingAssertions::createWithName(const std::string& type, int level, const std::string& name,
                                        AssertionID* id) {
    log_.add("assert " + type);
    const int result = next_.createWithName(type, level, name, id);
    if (result == success && id) types_[*id] = type;
    return result;
}

// An id that was not remembered, or was already released, is logged as "release ?" and still
// forwarded. The entry is forgotten before the call, whatever the result of the release.
int RecordingAssertions::release(AssertionID id) {
    const auto it = types_.find(id);
    log_.add("release " + (it != types_.end() ? it->second : std::string("?")));
    if (it != types_.end()) types_.erase(it);
    return next_.release(id);
}

// Logged even when the reading comes back empty.
std::optional<std::vector<Json>> RecordingPowerSources::descriptions() {
    log_.add("battery read");
    return next_.descriptions();
}

// For example, a name of "Pop" at volume 0.25 is logged as "sound Pop 0.25", whether or not the
// sound then plays.
bool RecordingSounds::play(const std::string& name, double volume) {
    log_.add("sound " + name + " " + volumeText(volume));
    return next_.play(name, volume);
}

// "motion start" stands for the lookup of this one class, not for the opening of a device, so it
// is logged even if nothing matches. Lookups of other classes pass silently.
std::optional<std::vector<RecordingSensors::Service>> RecordingSensors::matchingServices(const std::string& className) {
    // The detector wakes the sensor hub's driver first thing when it starts.
    if (className == "AppleSPUHIDDriver") log_.add("motion start");
    return next_.matchingServices(className);
}

// A missing device stays null so the caller still sees the failure; a real one is wrapped so that
// its close is logged.
std::unique_ptr<platform::HIDDevice> RecordingSensors::createDevice(Service service) {
    auto device = next_.createDevice(service);
    if (!device) return nullptr;
    return std::make_unique<RecordingDevice>(log_, std::move(device));
}

// Runs once, before the first fixture of the suite is constructed, so the recorders find the
// simulated services already installed and wrap those.
void ControllerTest::SetUpTestSuite() { sim::installSimulatedMac(); }

// The clock and the home are members and exist before this body runs. The controller is made last,
// once test mode, preferences and recorders are in place.
ControllerTest::ControllerTest() {
    MenuController::setTestModeForTesting(true);
    defaults_ = platform::UserDefaults::atPath(home_.dir() + "/defaults.json");
    // The earlier store is kept so that the destructor can put it back before this one is
    // destroyed with the fixture.
    previousDefaults_ = Settings::setD(defaults_.get());
    restore_.push_back(wrap<platform::PowerAssertions>(log, assertions_));
    restore_.push_back(wrap<platform::PowerSources>(log, powerSources_));
    restore_.push_back(wrap<platform::SystemSounds>(log, sounds_));
    restore_.push_back(wrap<platform::SensorRegistry>(log, sensors_));
    // Construction is recorded too: it must call nothing.
    log.recording = true;
    // Anything logged during construction stays in the log until the test first takes its calls;
    // start() does not empty it.
    controller = std::make_shared<RecordingController>(log);
}

// The controller is released by hand because it is declared before the clock and the home: members
// are destroyed in reverse order, so it would otherwise outlive both.
ControllerTest::~ControllerTest() {
    log.recording = false;
    // cleanup() runs here only for a controller that was set up and has not quit yet.
    if (started_ && !quit_) controller->cleanup();
    // Before the clock and the home: the monitors' queues run on the virtual clock.
    controller.reset();
    // These objects are shared by the whole process, so what one test left in them would otherwise
    // reach the next.
    ui::Application::shared().resetForTesting();
    ui::NotificationCenter::defaultCenter().resetForTesting();
    ui::Workspace::shared().notificationCenter().resetForTesting();
    // Undone last to first, so that if one service were wrapped twice, the outermost recorder
    // would come off first.
    for (auto it = restore_.rbegin(); it != restore_.rend(); ++it) (*it)();
    Settings::setD(previousDefaults_);
    MenuController::setTestModeForTesting(std::nullopt);
}

// The flag covers setup() alone: when false, its calls are dropped, and recording is on afterwards
// either way.
void ControllerTest::start(bool record) {
    log.recording = record;
    controller->setup();
    started_ = true;
    log.recording = true;
}

// The controller object stays alive so the test can still inspect it; the flag keeps the
// destructor and relaunch() from cleaning up a second time.
void ControllerTest::quit() {
    controller->cleanup();
    quit_ = true;
}

// Recording stays off until the next start(), while calls logged earlier remain in the log.
void ControllerTest::relaunch() {
    log.recording = false;
    if (started_ && !quit_) controller->cleanup();
    // The new controller is constructed before the assignment lets go of the old one, so both
    // exist for a moment.
    controller = std::make_shared<RecordingController>(log);
    started_ = quit_ = false;
}

// A failed assertion here leaves only this helper: the test is marked as failed but goes on after
// the call. The tool's standard error is piped so that it can serve as the failure message.
void ControllerTest::simmac(const std::vector<std::string>& args) {
    platform::ProcessSpec spec{testenv::binPath("simmac"), args, platform::Output::Null, platform::Output::Pipe, {}};
    const auto result = platform::runToCompletion(spec, 30.0);
    ASSERT_EQ(result.status, 0) << result.err;
}

// With the maximum fixed at 100, the current capacity is the percentage itself: 40 means 40 of
// 100.
void ControllerTest::setPower(bool battery, int percent) {
    sim::Machine::update([&](Json& state) {
        state["power"]["source"] = battery ? "battery" : "ac";
        state["power"]["currentCapacity"] = percent;
        state["power"]["maxCapacity"] = 100;
    });
    // The monitor's value is assigned directly; this helper does not call the controller's change
    // handler, so a test that wants the reaction has to trigger it.
    controller->powerSource.current =
        battery ? PowerSourceMonitor::Source::battery : PowerSourceMonitor::Source::ac;
}

std::string ControllerTest::statusFileBytes() const {
    return Files::read(OpenController::statusFileURL()).value_or("");
}

// Valid JSON that is not an object, such as an array, also gives the empty object, so callers can
// look up keys without checking the kind first.
Json ControllerTest::statusFile() const {
    const auto parsed = platform::parseJson(statusFileBytes());
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

// An empty display name leaves the key out of the file altogether instead of writing an empty
// string.
void ControllerTest::recipe(const std::string& slug, const std::string& key, const std::string& displayName) {
    const std::string dir = home() + "/.tovrel/sources/" + slug;
    Files::createDirectories(dir, 0700);
    Json recipe = {{"name", key}, {"type", "reported"}};
    if (!displayName.empty()) recipe["displayName"] = displayName;
    Files::writeAtomically(dir + "/source.json", platform::writeJson(recipe));
}

// The time is set after the write, which would otherwise stamp the file with the real clock. At a
// virtual wall time of 1000, an age of 90 gives a modification time of 910.
std::string ControllerTest::receipt(const std::string& slug, const std::string& id, const std::string& text,
                                    double ageSecs) {
    const std::string dir = home() + "/.tovrel/sources/" + slug + "/active";
    Files::createDirectories(dir, 0700);
    const std::string path = dir + "/" + id;
    Files::writeAtomically(path, text);
    Files::setModificationTime(path, clock().wallNow() - ageSecs);
    return path;
}

// The first flush sends text buffered earlier to the real stream, and the second brings the
// function's last output into the capture. GoogleTest allows one capture of standard error at a
// time, so calls must not be nested.
std::string ControllerTest::stderrOf(const std::function<void()>& fn) {
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    fn();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// Rows keep the menu's order: an item "A", a separator and an item "B" give "A", "-", "B".
std::vector<std::string> ControllerTest::visibleRows() const {
    std::vector<std::string> rows;
    for (const auto& item : controller->menu->visibleItems())
        rows.push_back(item->isSeparatorItem() ? "-" : item->displayedTitle());
    return rows;
}

}  // namespace apptest
