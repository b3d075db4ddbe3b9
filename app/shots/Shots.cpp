// tovrel-shots DIR: writes PNGs of the interface, light and dark, rendered offscreen from the real
// classes on a scripted simulated Mac of its own (a temporary sim root, HOME and Helper socket,
// removed after):
//   menubar-<appearance>.png             the right end of the menu bar with the duck
//   menubar-roast-<appearance>.png       the same with a text beside the duck
//   status-menu-idle-<appearance>.png    the bar with a sample status menu open under the duck
//   status-menu-engaged-<appearance>.png the same, engaged, with warning and walk rows
//   controller-*-<appearance>.png        the real menu-bar controller's bar and status menu
//                                         (ControllerShots.cpp; during a walk, WalkShots.cpp)
//   status-menu-auto-*-<appearance>.png, activity-panel-*-<appearance>.png
//                                        the controller in Auto with its sources submenu open, and
//                                        the Activity panel (AutoShots.cpp)
//   settings-*-<appearance>.png          every tab of the Settings window (SettingsShots.cpp)
//   settings-auto-*-<appearance>.png     the Auto tab's source list (AutoTabShots.cpp)
//   welcome[-*]-<appearance>.png         the Welcome window (WelcomeShots.cpp)
//   alert-*-<appearance>.png             every alert the application shows (AlertShots.cpp)
// The screens stand on one screen of 1280 x 800 points (offscreen, unless QT_QPA_PLATFORM names
// another platform). Screens drawn after a refresh and after a live switch of the appearance carry the switch in their
// name ("-light-to-dark"). Each file written is printed on its own line; what a user would see as
// wrong on a screen (shots/Inspect.h: a label cut off, content left out, too little contrast) is
// reported on standard error, one "tovrel-shots: NAME: finding" line each. Exit status 0; 3 when
// something was found; 2 for bad arguments; 1 when a file cannot be written.

#include "duck/IconRenderer.h"
#include "app/shots/Inspect.h"
#include "app/shots/Shots.h"
#include "engine/TovrelHelper.h"
#include "platform/Files.h"
#include "platform/SystemAppearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/QtRunLoopDriver.h"
#include "platform/ui/QtUI.h"
#include "platform/ui/StatusBar.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"
#include "sim/SimulatedMac.h"

#include <QApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace ui;

namespace {

AttributedString dot(const std::string& glyph, const std::string& text, bool on, std::optional<Color> color = {}) {
    const Font f = Font::menuFont(0);
    AttributedString s;
    s.append(glyph + "  ", f, on ? color.value_or(Color::systemGreenColor()) : Color::tertiaryLabelColor());
    s.append(text, f, on ? Color::labelColor() : Color::secondaryLabelColor());
    return s;
}

std::shared_ptr<MenuItem> row(const std::string& title, const std::string& key = "") {
    return MenuItem::make(title, [](MenuItem&) {}, key);
}

std::shared_ptr<MenuItem> dotRow(AttributedString title, bool enabled = true) {
    auto item = MenuItem::make("", enabled ? MenuItem::Action([](MenuItem&) {}) : nullptr);
    item->setAttributedTitle(std::move(title));
    item->setEnabled(enabled);
    return item;
}

std::shared_ptr<MenuItem> hidden(std::shared_ptr<MenuItem> item) {
    item->setHidden(true);
    return item;
}

// A menu shaped like the status menu: status line, warnings, modes, keep-screen, sources, walk.
std::shared_ptr<Menu> sampleMenu(bool engaged) {
    auto menu = Menu::make();
    menu->setAutoenablesItems(false);
    menu->addItem(dotRow(engaged ? dot("●", "TOVREL · ON · naps in 4:32", true, Color::systemOrangeColor())
                                 : dot("○", "TOVREL · IDLE", false),
                         false));
    auto coverage = row("⚠︎ Lid-closed not covered on battery — set up Helper");
    menu->addItem(engaged ? coverage : hidden(coverage));
    menu->addItem(MenuItem::separatorItem());
    menu->addItem(hidden(row("")));
    menu->addItem(hidden(MenuItem::separatorItem()));
    menu->addItem(dotRow(dot(engaged ? "○" : "●", "Off", !engaged, Color::systemGrayColor())));
    auto on = dotRow(dot(engaged ? "●" : "○", "On", engaged, Color::systemGreenColor()));
    auto timed = Menu::make();
    timed->addItem(row("Until you turn it off"));
    timed->addItem(MenuItem::separatorItem());
    for (const char* t : {"For 1 hour", "For 2 hours", "For 4 hours", "For 8 hours"}) timed->addItem(row(t));
    on->setSubmenu(timed);
    menu->addItem(on);
    menu->addItem(dotRow(dot("○", "Auto", false, Color::systemBlueColor())));
    menu->addItem(MenuItem::separatorItem());
    menu->addItem(dotRow(dot("●", "Keep screen on", true, Color::systemGreenColor())));
    menu->addItem(MenuItem::separatorItem());
    auto sources = dotRow(dot("●", "Activity Sources: 1 working", true, Color::systemGreenColor()));
    sources->setSubmenu(Menu::make());
    menu->addItem(engaged ? sources : hidden(sources));
    auto sourcesSeparator = MenuItem::separatorItem();
    menu->addItem(engaged ? sourcesSeparator : hidden(sourcesSeparator));
    auto walk = MenuItem::make("🚶  0:42  ·  57 steps");
    walk->setEnabled(false);
    menu->addItem(engaged ? walk : hidden(walk));
    auto walkSeparator = MenuItem::separatorItem();
    menu->addItem(engaged ? walkSeparator : hidden(walkSeparator));
    menu->addItem(row("Settings…", ","));
    menu->addItem(row("Quit Tovrel", "q"));
    return menu;
}

struct TempSession {
    std::string dir;
    TempSession() {
        char pattern[] = "/tmp/tovrel-shots-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        dir = made ? made : "/tmp/tovrel-shots";
        std::filesystem::create_directories(dir + "/home");
        std::filesystem::create_directories(dir + "/sim");
        ::setenv("HOME", (dir + "/home").c_str(), 1);
        ::setenv("SIMMAC_ROOT", (dir + "/sim").c_str(), 1);
    }
    ~TempSession() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);  // best effort: a temporary folder
    }
};

}  // namespace

namespace shots {

std::vector<std::string>& findings() {
    static std::vector<std::string> all;
    return all;
}

void check(QWidget& window, const std::string& name) {
    for (const auto& finding : inspect(window)) findings().push_back(name + ": " + finding);
}

void checkMenu(const std::shared_ptr<Menu>& menu, const std::string& name, const std::shared_ptr<MenuItem>& highlight) {
    MenuWindow window(menu, nullptr);
    window.setHighlighted(highlight);
    for (const auto& finding : inspectMenu(window)) findings().push_back(name + ": " + finding);
}

void setShotAppearance(Appearance a) {
    sim::Machine::update([&](sim::Json& state) { sim::SessionState::setAppearance(state, a); });
    Application::shared().refreshAppearance();
    IconRenderer::invalidateCache();
    QApplication::processEvents();
}

QImage barEnd(MenuBarWindow& bar, int width) {
    const QImage strip = bar.grab().toImage();
    const double dpr = strip.devicePixelRatio();
    const int w = std::min(strip.width(), static_cast<int>(width * dpr));
    QImage end = strip.copy(strip.width() - w, 0, w, strip.height());
    end.setDevicePixelRatio(dpr);
    return end;
}

void paintDesktop(QPainter& p, int width, int height, Appearance a) {
    QLinearGradient desktop(0, 0, 0, height);
    desktop.setColorAt(0, a == Appearance::darkAqua ? QColor(28, 36, 58) : QColor(120, 160, 210));
    desktop.setColorAt(1, a == Appearance::darkAqua ? QColor(14, 18, 30) : QColor(70, 110, 170));
    p.fillRect(QRectF(0, 0, width, height), desktop);
}

// The bar's right end on a desktop, with `menu` drawn open under the status item.
QImage withMenu(MenuBarWindow& bar, const StatusItem& item, const std::shared_ptr<Menu>& menu, Appearance a) {
    const QImage end = barEnd(bar);
    const QImage menuImage = MenuWindow::renderMenu(menu);
    const double dpr = end.devicePixelRatio();
    const int height = MenuBarWindow::height + static_cast<int>(menuImage.height() / menuImage.devicePixelRatio()) + 40;
    const int width = static_cast<int>(end.width() / dpr);
    QImage shot(static_cast<int>(width * dpr), static_cast<int>(height * dpr), QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(dpr);
    QPainter p(&shot);
    paintDesktop(p, width, height, a);
    p.drawImage(QPointF(0, 0), end);
    const QRect r = bar.itemRect(item);
    const int offset = bar.width() - static_cast<int>(end.width() / dpr);
    const int menuWidth = static_cast<int>(menuImage.width() / menuImage.devicePixelRatio());
    const int x = std::max(0, std::min(r.x() - offset, width - menuWidth - 4));
    p.drawImage(QPointF(x, MenuBarWindow::height + 1), menuImage);
    p.end();
    return shot;
}

}  // namespace shots

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: tovrel-shots DIR\n");
        return 2;
    }
    const std::string out = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "tovrel-shots: cannot create %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    TempSession session;
    // A screen of 1280 x 800 points, the smallest a Mac of ours has, whatever QT_SCALE_FACTOR says.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || std::string(platform) == "offscreen") {
        const char* factor = std::getenv("QT_SCALE_FACTOR");
        const double scale = factor ? std::max(1.0, std::atof(factor)) : 1.0;
        const std::string config = session.dir + "/screen.json";
        platform::Files::writeAtomically(
            config, "{\"windowFrameMargins\": false, \"screens\": [{\"name\": \"Built-in\", \"x\": 0, \"y\": 0, "
                    "\"width\": " + std::to_string(static_cast<int>(1280 * scale)) + ", \"height\": " +
                    std::to_string(static_cast<int>(800 * scale)) + ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}");
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
    }

    blockApplicationSignals();
    QApplication qapp(argc, argv);
    sim::installSimulatedMac();
    // The Helper's client talks to a socket of this session, where no daemon serves: the build's
    // socket may be a running Tovrel's daemon's, or a test's, and the shots must neither ask it
    // anything nor draw what it answers.
    auto helper = TovrelHelper::makeForTesting(session.dir + "/helper.sock", [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    });
    TovrelHelper::SharedScope ownHelper(*helper);
    shots::setHelperSocket(session.dir + "/helper.sock");
    QtUI qt(QtUI::Options{.driveRunLoop = false, .showMenuBar = true});
    Application::shared().setApplicationIconImage(Image::wrap(IconRenderer::aboutIcon(128)));
    MenuBarWindow& bar = qt.menuBar();

    auto item = StatusBar::system().statusItem(StatusItem::variableLength);
    item->button()->setImagePosition(ImagePosition::imageOnly);
    item->button()->setToolTip("Tovrel — click for menu");

    int failures = 0;
    auto save = [&](const QImage& image, const std::string& name) {
        const std::string path = out + "/" + name;
        if (image.isNull() || !image.save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "tovrel-shots: cannot write %s\n", path.c_str());
            ++failures;
            return;
        }
        std::printf("%s\n", path.c_str());
    };

    for (Appearance a : {Appearance::aqua, Appearance::darkAqua}) {
        const std::string suffix = a == Appearance::darkAqua ? "dark" : "light";
        shots::setShotAppearance(a);

        item->button()->setTitle("");
        item->button()->setImagePosition(ImagePosition::imageOnly);
        item->button()->setImage(Image::wrap(IconRenderer::icon(false)));
        save(shots::barEnd(bar), "menubar-" + suffix + ".png");
        save(shots::withMenu(bar, *item, sampleMenu(false), a), "status-menu-idle-" + suffix + ".png");
        shots::checkMenu(sampleMenu(false), "status-menu-idle-" + suffix + ".png");

        item->button()->setImage(Image::wrap(IconRenderer::icon(true)));
        save(shots::withMenu(bar, *item, sampleMenu(true), a), "status-menu-engaged-" + suffix + ".png");
        shots::checkMenu(sampleMenu(true), "status-menu-engaged-" + suffix + ".png");

        item->button()->setTitle("look at you go ");
        item->button()->setImagePosition(ImagePosition::imageRight);
        save(shots::barEnd(bar), "menubar-roast-" + suffix + ".png");

        // The real controller brings its own status item.
        item->setVisible(false);
        shots::writeControllerShots(bar, a, suffix, save);
        shots::writeAutoShots(bar, a, suffix, save);
        shots::writeWalkShots(bar, a, suffix, save);
        item->setVisible(true);
        shots::writeSettingsShots(a, suffix, save);
        shots::writeAutoTabShots(a, suffix, save);
        shots::writeWelcomeShots(a, suffix, save);
        shots::writeAlertShots(a, suffix, save);
    }
    for (const auto& finding : shots::findings()) std::fprintf(stderr, "tovrel-shots: %s\n", finding.c_str());
    if (failures) return 1;
    return shots::findings().empty() ? 0 : 3;
}
