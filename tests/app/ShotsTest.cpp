// tovrel-shots writes its PNGs: every file it names exists, loads as an image and shows more than
// one colour, the screens a user sees over time among them (the Activity panel after refreshes,
// windows after a live switch of the appearance, every alert, the open menu as work starts, the
// panel with more sessions than the screen holds, an open pop-up menu, a focused control of each
// kind), and it finds nothing wrong on any of them: no label cut off, no field of a detail lost, no
// content left out after a refresh, no window or panel past the screen's visible frame, no text or
// control edge under its contrast (it exits 3 and names each finding otherwise); bad arguments are
// refused. A daemon serving the helper socket of the Mac it is started on is asked nothing and changes
// no screen.

#include "engine/HelperProtocol.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "sim/Launchd.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/FakeServer.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QSet>

#include <sstream>

namespace {

struct Shots {
    int status = -1;
    std::string findings;  // the "tovrel-shots: " lines
    std::string err;
    std::vector<std::string> files;
};

Shots runShots(const std::string& dir) {
    const auto r = platform::runToCompletion(
        {.path = testenv::binPath("tovrel-shots"), .args = {dir}, .out = platform::Output::Pipe,
         .err = platform::Output::Pipe},
        // Well over a hundred screens: under the sanitizers on a busy machine that takes minutes.
        540);
    Shots shots;
    shots.status = r.status;
    shots.err = r.err;
    std::istringstream errors(r.err);
    for (std::string line; std::getline(errors, line);)
        if (line.rfind("tovrel-shots: ", 0) == 0) shots.findings += line + "\n";
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) shots.files.push_back(line);
    return shots;
}

bool wrote(const Shots& shots, const std::string& dir, const std::string& name) {
    return std::find(shots.files.begin(), shots.files.end(), dir + "/" + name) != shots.files.end();
}

TEST(ShotsTest, WritesEveryScreenLightAndDark) {
    testenv::TempDir dir;
    const Shots r = runShots(dir.path() + "/shots");
    EXPECT_EQ(r.findings, "") << "what a user would see as wrong";
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string>& files = r.files;
    for (const char* name : {"menubar-light.png", "menubar-dark.png", "status-menu-idle-light.png",
                             "status-menu-idle-dark.png", "status-menu-engaged-light.png",
                             "status-menu-engaged-dark.png", "controller-menubar-off-light.png",
                             "controller-menu-off-dark.png", "controller-menu-off-still-disabled-light.png",
                             "controller-menu-on-timed-light.png",
                             "controller-menu-auto-dark.png", "status-menu-auto-waiting-light.png",
                             "status-menu-auto-working-dark.png", "status-menu-auto-napping-light.png",
                             "activity-panel-working-dark.png", "activity-panel-napping-light.png",
                             "controller-menubar-walk-light.png",
                             "controller-menu-walk-dark.png", "controller-menu-walk-ended-light.png",

                             "settings-about-light.png", "settings-about-dark.png",
                             "welcome-light.png", "welcome-dark.png", "welcome-ready-light.png",

                             "activity-panel-working-refreshed-light.png", "activity-panel-working-refreshed-dark.png",
                             "activity-panel-working-light-to-dark.png", "activity-panel-working-dark-to-light.png",
                             "settings-general-light-to-dark.png", "settings-auto-dark-to-light.png",
                             "welcome-light-to-dark.png", "welcome-dark-to-light.png",
                             "alert-add-source-light-to-dark.png", "alert-add-source-dark-to-light.png",
                             "status-menu-auto-open-waiting-light.png", "status-menu-auto-open-working-light.png",
                             "status-menu-auto-open-waiting-dark.png", "status-menu-auto-open-working-dark.png",
                             "activity-panel-many-top-light.png", "activity-panel-many-end-dark.png",
                             "settings-look-skins-light.png", "settings-look-skins-dark.png",
                             "settings-focus-segment-light.png", "settings-focus-checkbox-dark.png",
                             "settings-focus-popup-light.png", "settings-focus-button-dark.png"})
        EXPECT_TRUE(wrote(r, dir.path() + "/shots", name)) << name;
    for (const char* which : {"consent", "hook-warning", "hook-failure", "connect", "delete", "add-source", "dont-die",
                              "helper-setup-error", "helper-uninstall", "helper-uninstall-error", "update-offer",
                              "up-to-date", "update-error"})
        for (const char* appearance : {"light", "dark"}) {
            const std::string name = std::string("alert-") + which + "-" + appearance + ".png";
            EXPECT_TRUE(wrote(r, dir.path() + "/shots", name)) << name;
        }
    for (const auto& f : files) {
        QImage image(QString::fromStdString(f));
        ASSERT_FALSE(image.isNull()) << f;
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 8) << f << " looks empty";
    }
}

// The Mac the shots are started on has a daemon (a user's running Tovrel's, a test's stand-in): the
// uninstall the shots show fails all the same, no command reaches that daemon, and nothing of that
// Mac changes: the shots run on a Mac of their own.
TEST(ShotsTest, AskTheDaemonOfTheMacItStartsOnNothing) {
    testenv::TempHome home;
    const std::string socket = sim::Launchd::onMachine(HelperProtocol::socketPath);
    platform::Files::createDirectories(socket.substr(0, socket.rfind('/')), 0755);
    helpertest::FakeServer daemon(socket, {{}});
    testenv::TempDir dir;
    const Shots r = runShots(dir.path() + "/shots");
    EXPECT_EQ(r.findings, "");
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"alert-helper-uninstall-light.png", "alert-helper-uninstall-error-dark.png"})
        EXPECT_TRUE(wrote(r, dir.path() + "/shots", name)) << name;
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{});
    EXPECT_FALSE(platform::Files::exists(home.simRoot() + "/state.json")) << "the shots changed the Mac they started on";
}

TEST(ShotsTest, RefusesBadArguments) {
    const auto r = platform::runToCompletion(
        {.path = testenv::binPath("tovrel-shots"), .args = {}, .err = platform::Output::Pipe}, 30);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: tovrel-shots DIR"), std::string::npos);
}

}  // namespace
