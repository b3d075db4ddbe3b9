#pragma once
// Test support for the application's platform: a hermetic simulated Mac with every service
// installed, the user-interface singletons reset around each test, `simmac` run as a user would,
// and the one Qt application object of a test binary.

#include "platform/Json.h"
#include "tests/common/TestEnv.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QWidget;

namespace uitest {

// Exit status of `simmac ARGS...` (standard error into `err` when given).
int simmac(const std::vector<std::string>& args, std::string* err = nullptr);
// `simmac status`, parsed (an empty object, and a failed test, when it is not JSON).
platform::Json simmacStatus();
// What the shown control of that objectName in the running application's windows shows
// (`simmac read-control`); nullopt when none is shown or no answer came.
std::optional<std::string> readControl(const std::string& name);

// Resets the application object, the notification centres and the pasteboard's own store, so no
// watch or observer of an earlier test (and its sim root) survives.
void resetUi();

// A fresh sim root and HOME, the simulated Mac's services installed, the UI reset before and after.
class SessionEnv {
public:
    SessionEnv();
    ~SessionEnv();
    testenv::TempHome home;
};

// The binary's QApplication, made on first use (offscreen under ctest), after blocking the
// application's signals as main does.
QApplication& qtApp();

// Runs Qt's event loop until `done` holds or `seconds` of real time have passed; whether it held.
bool spinQt(const std::function<bool()>& done, double seconds = 10.0);

// The control the application style's focus ring is shown around in `window`; nullptr when none.
QWidget* ringedControl(const QWidget& window);

}  // namespace uitest
