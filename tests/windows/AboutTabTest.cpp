// The Settings window's About tab offscreen: the version line from the build, the live tester opened
// in Terminal through the stand-in `open` from the duck's left eye only (the bundled script, else the
// installed one), the tip page, "Replay welcome", and the Updates section through the update
// controller.

#include "duck/IconRenderer.h"
#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/SoftwareUpdater.h"
#include "tests/windows/support/WindowFixture.h"
#include "windows/Controls.h"
#include "windows/SettingsWindow.h"
#include "windows/UpdateController.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <cstdlib>

namespace {

using platform::Json;
using windowkit::Label;
namespace Files = platform::Files;

// TOVREL_BIN_DIR set for one scope, then put back.
class BinDirScope {
public:
    explicit BinDirScope(const std::string& dir) {
        if (const char* old = std::getenv("TOVREL_BIN_DIR")) saved_ = old;
        ::setenv("TOVREL_BIN_DIR", dir.c_str(), 1);
    }
    ~BinDirScope() {
        if (saved_)
            ::setenv("TOVREL_BIN_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("TOVREL_BIN_DIR");
    }

private:
    std::optional<std::string> saved_;
};

class AboutTabTest : public wintest::WindowTest {
protected:
    void showAbout() {
        w.show();
        w.tabSelected(SettingsWindow::tovrelAbout);
        ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
    }
    template <class T>
    T* control(const char* name) {
        return find<T>(w.window(), name);
    }
    static Json toolRuns() { return uitest::simmacStatus().value("toolRuns", Json::array()); }
    static Json opened() { return uitest::simmacStatus().value("opened", Json::array()); }
    // A click as the window system delivers it, at `at` in `widget`.
    static void clickAt(QWidget* widget, QPoint at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }

    SettingsWindow w;
};

TEST_F(AboutTabTest, TheVersionIsTheBundlesShortVersionTextOrAQuestionMark) {
    struct Case {
        Json info;
        const char* version;
    };
    const Case cases[] = {
        {Json{{"CFBundleShortVersionString", "2.4.1"}}, "2.4.1"},
        {Json{{"CFBundleShortVersionString", ""}}, ""},
        {Json{{"CFBundleName", "Tovrel"}}, "?"},
        {Json{{"CFBundleShortVersionString", 3}}, "?"},
        {Json{{"CFBundleShortVersionString", 2.5}}, "?"},
        {Json{{"CFBundleShortVersionString", nullptr}}, "?"},
        {Json{{"CFBundleShortVersionString", Json::array({"1.0"})}}, "?"},
        {Json::object(), "?"},
        {Json::array(), "?"},
    };
    for (const Case& c : cases) EXPECT_EQ(SettingsWindow::appVersion(c.info), c.version) << c.info.dump();

    // The application's own bundle carries the project's version, and the tab shows it.
    EXPECT_EQ(SettingsWindow::appVersion(), UpdateController::hostVersion());
    showAbout();
    EXPECT_EQ(control<Label>("aboutVersion")->text().toStdString(),
              std::string("Version ") + UpdateController::hostVersion() + " · " + SettingsWindow::webAddress());
    EXPECT_EQ(control<Label>("aboutVersion")->textColor().name(), "tertiaryLabel");
}

TEST_F(AboutTabTest, TheTesterIsTheBundledScriptElseTheInstalledOneNeverAnotherFile) {
    // The build installs the script among the application's resources.
    const std::string installed = testenv::binPath("Resources/tovrel.sh");
    ASSERT_TRUE(Files::exists(installed));
    EXPECT_EQ(SettingsWindow::testerLaunchArguments(), (std::vector<std::string>{"-a", "Terminal", installed}));

    struct Case {
        const char* what;
        bool scriptFile;  // a regular file "Resources/tovrel.sh" in the running copy's folder
        bool scriptFolder;
        bool bundled;  // that copy's script is the one opened
    };
    const Case cases[] = {
        {"a copy with its own script", true, false, true},
        {"a copy without the resource", false, false, false},
        {"a copy whose resource is a folder", false, true, false},
    };
    for (const Case& c : cases) {
        testenv::TempDir copy;
        Files::createDirectories(copy.file("Resources"));
        if (c.scriptFile) Files::writeAtomically(copy.file("Resources/tovrel.sh"), "#!/bin/sh\n", 0755);
        if (c.scriptFolder) Files::createDirectories(copy.file("Resources/tovrel.sh"));
        BinDirScope scope(copy.path());
        const auto args = SettingsWindow::testerLaunchArguments();
        EXPECT_EQ(args, (std::vector<std::string>{"-a", "Terminal", c.bundled ? copy.file("Resources/tovrel.sh") : installed}))
            << c.what;
    }
}

TEST_F(AboutTabTest, OnlyTheDucksLeftEyeOpensTheTesterInTerminal) {
    showAbout();
    auto* duck = control<QLabel>("aboutDuck");
    auto* eye = control<QPushButton>("liveTesterEye");
    ASSERT_TRUE(duck && eye);
    EXPECT_EQ(duck->size(), QSize(72, 72));
    EXPECT_EQ(eye->parentWidget(), duck);
    EXPECT_EQ(eye->geometry(), QRect(14, 16, 20, 20));
    EXPECT_TRUE(eye->text().isEmpty());
    EXPECT_EQ(eye->toolTip().toStdString(), "🔧 Tovrel live tester");
    EXPECT_EQ(eye->accessibleName().toStdString(), "Duck's left eye — opens the live tester");

    // The button covers the drawn left eye: where the open-eyed and the closed-eyed duck differ on
    // the viewer's left, centred inside the button. Both drawings are the Classic skin here.
    ASSERT_EQ(Settings::skinId(), "classic");
    const double scale = 72 / 22.0;
    const QImage open = IconRenderer::iconWarped(1, 1, DuckEyes::open)->render(scale);
    const QImage closed = IconRenderer::iconWarped(1, 1, DuckEyes::closed)->render(scale);
    ASSERT_EQ(open, IconRenderer::aboutIcon(72)->render(1)) << "the About duck is the open-eyed Classic duck";
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = 0; y < open.height(); ++y)
        for (int x = 0; x < open.width() / 2; ++x)
            if (open.pixel(x, y) != closed.pixel(x, y)) {
                sx += x;
                sy += y;
                ++n;
            }
    ASSERT_GT(n, 0);
    EXPECT_TRUE(QRectF(eye->geometry()).adjusted(4, 4, -4, -4).contains(QPointF(sx / n, sy / n)))
        << "left eye centred at " << sx / n << "," << sy / n;

    // Elsewhere on the duck a click does nothing; on the eye it opens the script in Terminal.
    ASSERT_EQ(duck->childAt(60, 50), nullptr);
    clickAt(duck, {60, 50});
    clickAt(duck, {8, 64});
    turn();
    EXPECT_TRUE(toolRuns().empty()) << toolRuns().dump();
    clickAt(eye, {10, 10});
    const Json expected = {{"args", {"-a", "Terminal", testenv::binPath("Resources/tovrel.sh")}}, {"tool", "open"}};
    // The stand-in open records its run, then what it opened: wait for the second.
    ASSERT_TRUE(waitUntil([] { return !opened().empty(); })) << "the stand-in open never ran";
    EXPECT_EQ(toolRuns(), Json::array({expected}));
    EXPECT_EQ(opened(), Json::array({{{"address", testenv::binPath("Resources/tovrel.sh")}, {"application", "Terminal"}}}));
    // A second click is a second run; the first one's process is reaped by then.
    eye->click();
    ASSERT_TRUE(waitUntil([] { return toolRuns().size() == 2; }));
}

TEST_F(AboutTabTest, FeedDuckOpensTheTipPageAndAnAddressThatDoesNotParseOpensNothing) {
    EXPECT_EQ(SettingsWindow::tipPageText().rfind("https://", 0), 0u);
    EXPECT_TRUE(SettingsWindow::tipPageText().ends_with("/tip"));
    showAbout();
    control<QPushButton>("feedDuck")->click();
    EXPECT_EQ(opened(), Json::array({{{"address", SettingsWindow::tipPageText()}}}));

    for (const char* bad : {"", "https://duck host/tip", "gettovrel.app/tip", "https:", "://gettovrel.app/tip",
                            "https://gettovrel.app/tip\n"}) {
        EXPECT_FALSE(SettingsWindow::openWebAddress(bad)) << bad;
    }
    EXPECT_EQ(toolRuns().size(), 1u) << "nothing more was run: " << toolRuns().dump();
    EXPECT_EQ(opened().size(), 1u);
}

TEST_F(AboutTabTest, ReplayWelcomeAsksTheOwnerAndDoesNothingWithoutIt) {
    showAbout();
    auto* replay = control<QPushButton>("replayWelcome");
    replay->click();  // no owner's callback: nothing happens, nothing fails
    int asked = 0;
    w.openWelcome = [&] { ++asked; };
    Settings::setDidOnboard(true);
    replay->click();
    replay->click();
    EXPECT_EQ(asked, 2) << "also after onboarding";
}

TEST_F(AboutTabTest, TheUpdatesSectionGoesThroughTheUpdateController) {
    auto checks = [] {
        const Json c = uitest::simmacStatus()["updateChecks"];
        return std::pair{c.value("background", -1ll), c.value("user", -1ll)};
    };
    auto settle = [] {
        for (int i = 0; i < 5; ++i) turn();
    };
    Settings::d().setBool(platform::SoftwareUpdater::automaticChecksKey, false);
    showAbout();
    auto* box = control<QCheckBox>("autoUpdateCheck");
    EXPECT_FALSE(box->isChecked());

    box->click();  // on from off: one background check at once
    settle();
    EXPECT_TRUE(UpdateController::shared().automaticChecksEnabled());
    EXPECT_EQ(checks(), std::pair(1ll, 0ll));
    box->click();  // off: none
    settle();
    EXPECT_FALSE(UpdateController::shared().automaticChecksEnabled());
    EXPECT_EQ(checks(), std::pair(1ll, 0ll));

    // With automatic checks off, the button still checks, with the updater's own window.
    control<QPushButton>("checkUpdatesNow")->click();
    settle();
    EXPECT_EQ(checks(), std::pair(1ll, 1ll));
    EXPECT_FALSE(alerts.shown().empty()) << "the updater tells the user what it found";

    // Changed elsewhere, the box shows the updater's flag at the next show.
    Settings::d().setBool(platform::SoftwareUpdater::automaticChecksKey, true);
    w.show();
    EXPECT_TRUE(box->isChecked());
}

}  // namespace
