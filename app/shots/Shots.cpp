// tovrel-shots DIR: writes PNGs of the interface, light and dark, rendered offscreen from the real
// classes on a scripted simulated Mac of its own (a temporary sim root and HOME, removed after):
//   menubar-<appearance>.png             the right end of the menu bar with the duck
//   menubar-roast-<appearance>.png       the same with a text beside the duck
//   status-menu-idle-<appearance>.png    the bar with a sample status menu open under the duck
//   status-menu-engaged-<appearance>.png the same, engaged, with warning and walk rows
//   settings-<tab>-<appearance>.png      each tab of the Settings window (general, auto, walk, look,
//                                        about; general-ready with the Helper set up, walk-noaccel
//                                        on a Mac without the accelerometer)
// Each file written is printed on its own line. Exit status 0, 2 for bad arguments, 1 when a
// file cannot be written.

#include "duck/IconRenderer.h"
#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/SystemAppearance.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/QtRunLoopDriver.h"
#include "platform/ui/QtUI.h"
#include "platform/ui/StatusBar.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"
#include "sim/HelperState.h"
#include "sim/MotionState.h"
#include "sim/SimulatedMac.h"
#include "windows/SettingsWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

using namespace ui;

namespace {

constexpr int kShotWidth = 520;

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

QImage barEnd(MenuBarWindow& bar) {
    const QImage strip = bar.grab().toImage();
    const double dpr = strip.devicePixelRatio();
    const int w = std::min(strip.width(), static_cast<int>(kShotWidth * dpr));
    QImage end = strip.copy(strip.width() - w, 0, w, strip.height());
    end.setDevicePixelRatio(dpr);
    return end;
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
    QLinearGradient desktop(0, 0, 0, height);
    desktop.setColorAt(0, a == Appearance::darkAqua ? QColor(28, 36, 58) : QColor(120, 160, 210));
    desktop.setColorAt(1, a == Appearance::darkAqua ? QColor(14, 18, 30) : QColor(70, 110, 170));
    p.fillRect(QRectF(0, 0, width, height), desktop);
    p.drawImage(QPointF(0, 0), end);
    const QRect r = bar.itemRect(item);
    const int offset = bar.width() - static_cast<int>(end.width() / dpr);
    const int menuWidth = static_cast<int>(menuImage.width() / menuImage.devicePixelRatio());
    const int x = std::max(0, std::min(r.x() - offset, width - menuWidth - 4));
    p.drawImage(QPointF(x, MenuBarWindow::height + 1), menuImage);
    p.end();
    return shot;
}

// Runs Qt's events until `done` holds (at most a few seconds).
void settle(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000) {
        QApplication::processEvents();
        QThread::msleep(5);
    }
    QApplication::processEvents();
}

// A window's content under a title bar like the window system's, on the desktop.
QImage titled(QWidget& window, Appearance a) {
    const QImage content = window.grab().toImage();
    const double dpr = content.devicePixelRatio();
    const int titleHeight = 28;
    const int w = static_cast<int>(content.width() / dpr), h = static_cast<int>(content.height() / dpr) + titleHeight;
    QImage shot(static_cast<int>(w * dpr), static_cast<int>(h * dpr), QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(dpr);
    QPainter p(&shot);
    const bool dark = a == Appearance::darkAqua;
    p.fillRect(QRectF(0, 0, w, titleHeight), dark ? QColor(56, 56, 58) : QColor(232, 232, 232));
    p.setRenderHint(QPainter::Antialiasing);
    const QColor lights[] = {QColor(255, 95, 87), QColor(254, 188, 46), QColor(40, 200, 64)};
    for (int i = 0; i < 3; ++i) {
        p.setPen(Qt::NoPen);
        p.setBrush(i == 0 ? lights[0] : (dark ? QColor(90, 90, 92) : QColor(205, 205, 205)));
        p.drawEllipse(QPointF(14 + i * 20, titleHeight / 2.0), 6, 6);
    }
    QFont f;
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(dark ? QColor(220, 220, 220) : QColor(60, 60, 60));
    p.drawText(QRectF(0, 0, w, titleHeight), Qt::AlignCenter, window.windowTitle());
    p.drawImage(QPointF(0, titleHeight), content);
    p.end();
    return shot;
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
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TempSession session;

    blockApplicationSignals();
    QApplication qapp(argc, argv);
    sim::installSimulatedMac();
    QtUI qt(QtUI::Options{.driveRunLoop = false, .showMenuBar = true});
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
        sim::Machine::update([&](sim::Json& state) { sim::SessionState::setAppearance(state, a); });
        Application::shared().refreshAppearance();
        IconRenderer::invalidateCache();

        item->button()->setTitle("");
        item->button()->setImagePosition(ImagePosition::imageOnly);
        item->button()->setImage(Image::wrap(IconRenderer::icon(false)));
        save(barEnd(bar), "menubar-" + suffix + ".png");
        save(withMenu(bar, *item, sampleMenu(false), a), "status-menu-idle-" + suffix + ".png");

        item->button()->setImage(Image::wrap(IconRenderer::icon(true)));
        save(withMenu(bar, *item, sampleMenu(true), a), "status-menu-engaged-" + suffix + ".png");

        item->button()->setTitle("look at you go ");
        item->button()->setImagePosition(ImagePosition::imageRight);
        save(barEnd(bar), "menubar-roast-" + suffix + ".png");

        // The Settings window, one tab after the other, as a user opens it.
        sim::MotionState::setPresent(true);
        sim::Machine::update([](sim::Json& state) {
            sim::HelperState::setFlag(state, "registered", false);
            sim::HelperState::setFlag(state, "approved", false);
        });
        Settings::setAutoSourceEnabled(true);
        SettingsWindow settings;
        settings.currentModeIndex = [] { return 2; };
        settings.show();
        const std::pair<const char*, const char*> tabs[] = {
            {SettingsWindow::tovrelGeneral, "general"}, {SettingsWindow::tovrelAdvanced, "auto"},
            {SettingsWindow::tovrelWalk, "walk"},       {SettingsWindow::tovrelLook, "look"},
            {SettingsWindow::tovrelAbout, "about"},
        };
        for (const auto& [id, name] : tabs) {
            settings.tabSelected(id);
            settle([&] { return !settings.isResizing(); });
            save(titled(*settings.window(), a), std::string("settings-") + name + "-" + suffix + ".png");
        }
        // The Helper set up (no daemon is started: the registration is only recorded).
        sim::Machine::update([](sim::Json& state) {
            sim::HelperState::setFlag(state, "registered", true);
            sim::HelperState::setFlag(state, "approved", true);
        });
        settings.tabSelected(SettingsWindow::tovrelGeneral);
        settings.show();
        settle([&] { return !settings.isResizing(); });
        save(titled(*settings.window(), a), "settings-general-ready-" + suffix + ".png");
        sim::MotionState::setPresent(false);
        settings.tabSelected(SettingsWindow::tovrelWalk);
        settings.show();
        settle([&] { return !settings.isResizing(); });
        save(titled(*settings.window(), a), "settings-walk-noaccel-" + suffix + ".png");
        settings.window()->close();
    }
    return failures ? 1 : 0;
}
