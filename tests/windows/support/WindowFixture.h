#pragma once
// The surroundings of a window test: the binary's Qt application (offscreen), a simulated Mac and
// HOME of its own, a preferences store of its own, scripted alerts, and verbs to find a window's
// controls by objectName, click them as a user does, and wait on conditions while Qt and the main
// run loop turn.

#include "platform/UserDefaults.h"
#include "platform/ui/ScriptedPresenters.h"
#include "tests/app/support/UiTestEnv.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wintest {

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    WindowTest();
    ~WindowTest() override;

    // The control named `name` in `window`; fails the test when there is none.
    template <class T>
    static T* find(QWidget* window, const char* name) {
        T* found = window ? window->findChild<T*>(name) : nullptr;
        EXPECT_NE(found, nullptr) << "no control named " << name;
        return found;
    }

    // Runs Qt's events and the main run loop until `done` holds, for at most `seconds`.
    static bool waitUntil(const std::function<bool()>& done, double seconds = 10);
    // One turn of Qt's events and the main run loop's due work.
    static void turn();

    // The helper's registration and the system's sleep flag, set on the simulated Mac without the
    // simulated launchd starting or stopping anything. The helper client's cached sleep reading is
    // refreshed, so a row reads the new flag at once.
    static void setHelperState(bool registered, bool approved, bool sleepDisabled);
    static void setHelperFault(const char* key, const std::string& text);

    // The controls the focus visits pressing `key` (Tab or Backtab) in the active `window`, from
    // the one that has its focus until the focus comes back to it, by objectName (the class and
    // text where a control has none). Stops after `limit` presses.
    static std::vector<std::string> focusWalk(QWidget& window, int key, int limit = 200);
    // The controls of `window` that Tab can reach, shown and enabled, in the order they stand on
    // screen: line by line from the top, leading to trailing on a line (controls centred on one
    // line within a few points of each other share it), a scrolling list's rows, in their order,
    // where the list stands (a segmented control, or the toolbar, is one control). Named as
    // focusWalk names them.
    static std::vector<std::string> screenOrder(QWidget& window);
    static std::string focusName(const QWidget& control);

    // The application's style for the scope: its controls take the focus from the keyboard only,
    // and its focus frame draws the ring.
    struct ApplicationStyle {
        ApplicationStyle();
        ~ApplicationStyle();
        const QString was;
    };

    uitest::SessionEnv env;
    ui::ScriptedAlertPresenter alerts;
    std::unique_ptr<platform::UserDefaults> defaults;

private:
    platform::UserDefaults* previous_ = nullptr;
};

}  // namespace wintest
