// Program entry of the menu-bar application: a fresh start without the loader's injection
// variables, an installed start's environment and command line cut down, the icon dump, the single-instance rule, then the application with its delegate, whose
// run loop never returns.

#include "app/AppDelegate.h"
#include "duck/IconRenderer.h"
#include "platform/CodeIdentityRecord.h"
#include "platform/StartAsBuilt.h"
#include "platform/Log.h"
#include "platform/SignalSource.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/QtUI.h"
#include "platform/ui/Workspace.h"
#include "sim/SimulatedMac.h"

#include <QApplication>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

#ifndef TOVREL_TEAM_ID
#define TOVREL_TEAM_ID ""
#endif

// The application's code identity: the helper daemon serves a non-root peer only if it carries it.
TOVREL_CODE_IDENTITY("app.gettovrel", TOVREL_TEAM_ID);

namespace {

// The hardened runtime ignores what the loader would take from the environment to run code that is
// not the application's own, and the helper daemon refuses a process started with it. So the
// application starts itself anew without it, once (the new image finds none), so that a user whose
// shell sets LD_LIBRARY_PATH keeps the helper, and code such a variable brought in is left behind
// with the old image. Should the new start fail, this one goes on, without the helper.
void startAsBuilt(char** argv) {
    const auto failed = [](const char* what, int error) {
        platform::logLine(std::string("[Tovrel] Could not ") + what + " (errno=" + std::to_string(error) +
                          "): the helper will not serve this process");
    };
    if (const int error = platform::CodeIdentityRecord::startWithoutInjectionVariables(argv))
        failed("start again without LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH", error);
    // Installed, the application starts in a group of its own, which keeps its user's debuggers out
    // from its exec on. It holds it as its effective group only, as the exec gave it, and so nothing
    // its user chose may run in it: the environment is cut down to what names no code before Qt or
    // anything else reads it, and the programs it starts drop the group (platform/Process.h).
    platform::CodeIdentityRecord::keepOnlyAllowedEnvironment();
    // Then not dumpable, as the hardened runtime keeps an application: neither its user nor that
    // user's programs may trace it or write into its memory. An exec may undo it, so it comes after.
    if (const int error = platform::CodeIdentityRecord::refuseDebuggers()) failed("make this process not dumpable", error);
}

// Whether the X display `name` opens, asked within `boundSecs`. The asking runs on a thread of its
// own: a display whose far end is gone (a stale forward) may never answer, and the main thread must
// not wait on it; such a thread is left to end with the process.
enum class DisplayAnswer { opened, refused, silent };
DisplayAnswer probeDisplay(const std::string& name, double boundSecs) {
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> opened = answer->get_future();
    std::thread([name, answer] {
        xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
        const bool ok = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        answer->set_value(ok);
    }).detach();
    if (opened.wait_for(std::chrono::duration<double>(boundSecs)) != std::future_status::ready)
        return DisplayAnswer::silent;
    return opened.get() ? DisplayAnswer::opened : DisplayAnswer::refused;
}

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// What Qt reads of the command line: all of it in a start that is not installed, the program's name
// alone in an installed one. Qt takes paths to code from its options whatever the environment says
// (-platformpluginpath with -platform or -platformtheme loads a plug-in of that folder), and an
// installed start holds its group; the application has no options of its own.
struct QtArguments {
    int argc;
    char** argv;
};

QtArguments qtArguments(int argc, char** argv) {
    if (!platform::CodeIdentityRecord::installedGroup()) return {argc, argv};
    if (argc > 1) platform::logLine("[Tovrel] Installed, Tovrel takes no command-line options: ignoring them");
    static char name[] = "Tovrel";
    static char* nameAlone[] = {name, nullptr};
    return {1, nameAlone};
}

// Qt draws here through X, and aborts when the display it is given does not open. Without one that
// opens, the application runs offscreen (everything works, the menu bar strip is just not seen) and
// says so once, and why. A platform the user chose is left to Qt.
void chooseOffscreenWithoutDisplay() {
    if (isSet("QT_QPA_PLATFORM")) return;
    std::string why = "No display found";
    if (isSet("DISPLAY")) {
        constexpr double boundSecs = 5.0;
        const std::string display = std::getenv("DISPLAY");
        switch (probeDisplay(display, boundSecs)) {
        case DisplayAnswer::opened: return;
        case DisplayAnswer::refused: why = "Display " + display + " cannot be opened"; break;
        case DisplayAnswer::silent:
            why = "Display " + display + " did not answer within " + std::to_string(int(boundSecs)) + " s";
            break;
        }
    } else if (isSet("WAYLAND_DISPLAY")) {
        return;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    platform::logLine("[Tovrel] " + why + ": running offscreen (drive it with simmac, signals and "
                      "~/.tovrel/status.json)");
}

}  // namespace

int main(int argc, char** argv) {
    startAsBuilt(argv);
    // The icon dump comes before everything else but that: no application object, no instance
    // check. The variable counts when present, whatever its value (an empty one too).
    if (std::getenv("TOVREL_DUMPICONS")) {
        IconRenderer::dumpToDisk();
        return 0;
    }
    // Before any thread exists (Qt's included), so that only the main run loop's signal sources
    // take them.
    platform::blockSignalsEarly({"SIGUSR1", "SIGUSR2", "SIGINFO", "SIGTERM", "SIGINT"});
    sim::installSimulatedMac();

    // Another copy of this application runs: leave at once, telling it nothing and opening no
    // window. The check and this process's registration are one step, so of two copies started
    // together exactly one stays.
    const std::string bundleID = ui::Application::bundleIdentifier;
    const pid_t myPID = ::getpid();
    for (const auto& other :
         ui::Workspace::shared().registerRunningApplicationUnlessRunning(bundleID, ui::Application::localizedName))
        if (other.processIdentifier != myPID) return 0;

    chooseOffscreenWithoutDisplay();
    QtArguments arguments = qtArguments(argc, argv);
    QApplication qt(arguments.argc, arguments.argv);
    ui::QtUI platformUI;
    ui::Application::shared().setApplicationIconImage(ui::Image::wrap(IconRenderer::aboutIcon(128)));
    AppDelegate delegate;
    auto& app = ui::Application::shared();
    app.setDelegate(&delegate);
    app.run();
    return 0;
}
