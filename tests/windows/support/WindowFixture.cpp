#include "tests/windows/support/WindowFixture.h"

#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"

#include <QApplication>

namespace wintest {

void WindowTest::SetUpTestSuite() { uitest::qtApp(); }

WindowTest::WindowTest() {
    defaults = platform::UserDefaults::atPath(env.home.dir() + "/defaults.json");
    previous_ = Settings::setD(defaults.get());
}

WindowTest::~WindowTest() {
    // Windows made by the test are gone by now; their deleteLater()s are not.
    QApplication::processEvents();
    Settings::setD(previous_);
}

void WindowTest::turn() {
    QApplication::processEvents();
    platform::RunLoop::main().dispatch();
}

bool WindowTest::waitUntil(const std::function<bool()>& done, double seconds) {
    const double until = platform::Clock::current().now() + seconds;
    while (!done()) {
        if (platform::Clock::current().now() > until) return false;
        turn();
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

void WindowTest::setHelperState(bool registered, bool approved, bool sleepDisabled) {
    sim::Machine::update([&](sim::Json& state) {
        sim::HelperState::setFlag(state, "registered", registered);
        sim::HelperState::setFlag(state, "approved", approved);
        sim::HelperState::setSleepDisabled(state, sleepDisabled);
    });
    (void)TovrelHelper::shared().sleepDisabledLiveState(true);
}

void WindowTest::setHelperFault(const char* key, const std::string& text) {
    sim::Machine::update([&](sim::Json& state) { sim::HelperState::setText(state, key, text); });
}

}  // namespace wintest
