/*
 * Runs the simulated Mac's command-line tool as a child process and turns its exit status and
 * output into values a test can check, and drives Qt inside the test process itself. The session
 * object ties the two together: its services are installed on a fresh machine folder, and the
 * shared interface objects are reset on both sides of the test. Qt waits need the application
 * object to exist first, because they run an event loop.
 */
#include "tests/app/support/UiTestEnv.h"

#include "platform/Process.h"
#include "platform/ui/Application.h"
#include "platform/ui/NotificationCenter.h"
#include "platform/ui/QtRunLoopDriver.h"
#include "platform/ui/Workspace.h"
#include "sim/SimulatedMac.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QFocusFrame>
#include <QTimer>

namespace uitest {

int simmac(const std::vector<std::string>& args, std::string* err) {
    auto r = platform::runToCompletion(
        {.path = testenv::binPath("simmac"), .args = args, .out = platform::Output::Null, .err = platform::Output::Pipe},
        30);
    if (err) *err = r.err;
    return r.status;
}

platform::Json simmacStatus() {
    auto r = platform::runToCompletion(
        {.path = testenv::binPath("simmac"), .args = {"status"}, .out = platform::Output::Pipe}, 30);
    auto parsed = platform::parseJson(r.out);
    if (!parsed || !parsed->is_object()) {
        ADD_FAILURE() << "simmac status is not a JSON object: " << r.out;
        return platform::Json::object();
    }
    return *parsed;
}

std::optional<std::string> readControl(const std::string& name) {
    auto r = platform::runToCompletion(
        {.path = testenv::binPath("simmac"), .args = {"read-control", name}, .out = platform::Output::Pipe}, 30);
    // An answer counts only with its closing newline: "On\n" gives "On", and a lone newline gives
    // an empty text, which differs from nullopt.
    if (r.status != 0 || r.out.empty() || r.out.back() != '\n') return std::nullopt;
    r.out.pop_back();
    return r.out;
}

void resetUi() {
    ui::Application::shared().resetForTesting();
    ui::NotificationCenter::defaultCenter().resetForTesting();
    ui::Workspace::shared().notificationCenter().resetForTesting();
}

SessionEnv::SessionEnv() {
    // The member `home` is built before this body, so SIMMAC_ROOT already names the fresh folder
    // here.
    sim::installSimulatedMac();
    resetUi();
}

// Runs before `home` is destroyed, so observers go while their machine's folder still exists.
SessionEnv::~SessionEnv() { resetUi(); }

QApplication& qtApp() {
    // As main does: the application's signals are blocked before any Qt thread exists.
    static const bool blocked = (ui::blockApplicationSignals(), true);
    (void)blocked;
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "tovrel-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);  // lives as long as the binary
    return *app;
}

bool spinQt(const std::function<bool()>& done, double seconds) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    QTimer limit;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] { loop.quit(); });
    poll.start(5);
    limit.start(static_cast<int>(seconds * 1000));
    loop.exec();
    // Asked once more, so a condition that came true just as the limit fired still counts.
    return done();
}

QWidget* ringedControl(const QWidget& window) {
    for (auto* frame : window.findChildren<QFocusFrame*>())
        if (frame->isVisible() && frame->widget()) return frame->widget();
    return nullptr;
}

}  // namespace uitest
