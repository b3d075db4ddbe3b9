// tovrel-shots' screens of Auto: the real MenuController, set up on the shots' simulated Mac on a
// virtual clock of its own (so the countdowns read the same at every run), in Auto with Claude and
// Codex trusted and connected. Their sessions are receipts in the shots' home, read by the
// controller's own receipt monitor; the controller engages and naps through the Auto policy.
//
//   status-menu-auto-waiting-<appearance>.png  sessions waiting, nothing working: watching
//   status-menu-auto-working-<appearance>.png  two sessions working, one waiting: engaged
//   status-menu-auto-napping-<appearance>.png  the work stopped 28 s ago: the grace counts down
//   status-menu-auto-open-waiting-<appearance>.png, status-menu-auto-open-working-<appearance>.png
//                                              the menu opened while the sessions wait, and the same
//                                              open menu once two of them started working
//   activity-panel-working-<appearance>.png, activity-panel-napping-<appearance>.png
//   activity-panel-working-refreshed-<appearance>.png  the panel after two refreshes
//   activity-panel-working-<other>-to-<appearance>.png opened in the other appearance, which then
//                                              switched
//   activity-panel-many-top-<appearance>.png, activity-panel-many-end-<appearance>.png
//                                              forty sessions on the shots' screen of 1280 x 800:
//                                              the list at its top and scrolled to its end
// The status menus are drawn with the Activity Sources row highlighted and its submenu open.

#include "app/ActivitySourcesPopover.h"
#include "app/MenuController.h"
#include "app/shots/Shots.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/ScriptedPresenters.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>

namespace shots {
namespace {

namespace Files = platform::Files;
using ui::Appearance;

struct Receipt {
    const char* slug;
    const char* id;
    const char* state;
    const char* term;
    const char* cwd;
    double ageSecs;
    int tools;
    bool transcript;
};

// Folders named in Japanese, Chinese and Korean, and one with an emoji, as users name them.
const std::vector<Receipt> waitingScene = {
    {"claude-code-cli", "s1", "waiting", "iTerm.app", "/Users/me/tovrel", 12, 0, true},
    {"claude-code-cli", "s3", "waiting", "vscode", "/Users/me/网站", 95, 0, false},
};
const std::vector<Receipt> workingScene = {
    {"claude-code-cli", "s1", "active", "iTerm.app", "/Users/me/tovrel", 2, 2, true},
    {"codex-cli", "s2", "active", "Apple_Terminal", "/Users/me/プロジェクト", 5, 0, false},
    {"claude-code-cli", "s3", "waiting", "vscode", "/Users/me/웹사이트", 48, 0, true},
};
const std::vector<Receipt> stoppedScene = {
    {"claude-code-cli", "s1", "waiting", "iTerm.app", "/Users/me/tovrel", 0, 0, true},
    {"codex-cli", "s2", "waiting", "Apple_Terminal", "/Users/me/duck 🦆 notes", 5, 0, false},
};

// Replaces the sessions of Claude and Codex with `receipts`, aged by the clock's wall time.
void lay(const std::vector<Receipt>& receipts, double now) {
    const std::string home = Files::homeDirectory();
    for (const char* slug : {"claude-code-cli", "codex-cli"})
        Files::removeItemQuietly(home + "/.tovrel/sources/" + slug + "/active");
    for (const Receipt& r : receipts) {
        const std::string active = home + "/.tovrel/sources/" + r.slug + "/active";
        Files::createDirectories(active, 0700);
        std::string text = std::string(r.state) + "\nterm=" + r.term + "\ncwd=" + r.cwd + "\n";
        if (r.transcript) {
            const std::string tx = home + "/.claude/projects/" + r.id + "/transcript.jsonl";
            Files::createDirectories(Files::dirName(tx), 0700);
            std::string lines;
            for (int i = 0; i < 96; ++i) lines += R"({"message":{"usage":{"input_tokens":112,"output_tokens":17}}})" "\n";
            Files::writeAtomically(tx, lines);
            text += "tx=" + tx + "\n";
        }
        const std::string receipt = active + "/" + r.id;
        Files::writeAtomically(receipt, text);
        Files::setModificationTime(receipt, now - r.ageSecs);
        for (int t = 0; t < r.tools; ++t) {
            Files::createDirectories(receipt + ".tools", 0700);
            Files::writeAtomically(receipt + ".tools/tool-" + std::to_string(t), "");
        }
    }
}

QSize pointsOf(const QImage& image) {
    return {qRound(image.width() / image.devicePixelRatio()), qRound(image.height() / image.devicePixelRatio())};
}

// The bar's right end on the desktop, the status menu open under the item with `open` highlighted
// and its submenu beside it: to the left, as there is no room to the right at the bar's end.
QImage withSubmenu(ui::MenuBarWindow& bar, const ui::StatusItem& item, const std::shared_ptr<ui::Menu>& menu,
                   const std::shared_ptr<ui::MenuItem>& open, Appearance a) {
    const QImage end = barEnd(bar, 860);
    const QImage main = ui::MenuWindow::renderMenu(menu, open);
    const QImage sub = ui::MenuWindow::renderMenu(open->submenu());
    const double dpr = end.devicePixelRatio();
    const QSize mainSize = pointsOf(main), subSize = pointsOf(sub);
    const int menuTop = ui::MenuBarWindow::height + 1;
    const int subTop = menuTop + ui::MenuWindow(menu, nullptr).rectOf(*open).top() - ui::MenuWindow::verticalPadding;
    const int width = pointsOf(end).width();
    const int height = std::max(menuTop + mainSize.height(), subTop + subSize.height()) + 40;

    QImage shot(qRound(width * dpr), qRound(height * dpr), QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(dpr);
    QPainter p(&shot);
    paintDesktop(p, width, height, a);
    p.drawImage(QPointF(0, 0), end);
    const int offset = bar.width() - width;
    const int x = std::max(0, std::min(bar.itemRect(item).x() - offset, width - mainSize.width() - 4));
    p.drawImage(QPointF(std::max(0, x - subSize.width() + 5), subTop), sub);
    p.drawImage(QPointF(x, menuTop), main);
    p.end();
    return shot;
}

// The bar's right end on the desktop with the panel's window where it hangs under the duck.
QImage withPanel(ui::MenuBarWindow& bar, QWidget& panel, Appearance a) {
    const QImage end = barEnd(bar);
    const QImage image = panel.grab().toImage();
    const double dpr = end.devicePixelRatio();
    const int width = pointsOf(end).width();
    const QPoint at = panel.pos() - bar.pos() - QPoint(bar.width() - width, 0);
    const int height = at.y() + pointsOf(image).height() + 40;
    QImage shot(qRound(width * dpr), qRound(height * dpr), QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(dpr);
    QPainter p(&shot);
    paintDesktop(p, width, height, a);
    p.drawImage(QPointF(0, 0), end);
    p.drawImage(QPointF(at), image);
    p.end();
    return shot;
}

QWidget* shownPanelWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "popover" && w->isVisible()) return w;
    return nullptr;
}

}  // namespace

void writeAutoShots(ui::MenuBarWindow& bar, Appearance appearance, const std::string& suffix, const Save& save) {
    const std::string home = Files::homeDirectory();
    // A store of its own for each appearance, so both start from a first launch.
    const std::string store = home + "/auto-shots-defaults.json";
    Files::removeItemQuietly(store);
    auto defaults = platform::UserDefaults::atPath(store);
    auto* previous = Settings::setD(defaults.get());
    MenuController::setTestModeForTesting(true);
    {
        platform::VirtualClockScope scope;
        auto& clock = scope.clock();
        Settings::setSource("Claude", true);
        Settings::setSource("Codex", true);
        // The user has let the program connect them, so the switch to Auto installs their hooks and
        // the menu shows no reconnect warning.
        Settings::setReportedHookConnectionAllowed(true);
        auto controller = std::make_shared<MenuController>();
        controller->setup();
        auto& c = *controller;
        auto drawMenu = [&](const std::string& name) {
            const std::string file = "status-menu-auto-" + name + "-" + suffix + ".png";
            save(withSubmenu(bar, *c.statusBarItem(), c.statusMenu(), c.sourcesRow(), appearance), file);
            checkMenu(c.statusMenu(), file, c.sourcesRow());
            checkMenu(c.sourcesRow()->submenu(), file);
        };
        auto menuShot = [&](const std::string& name) {
            c.updateUI();
            drawMenu(name);
        };
        auto savePanel = [&](const std::string& name) {
            QApplication::processEvents();
            QWidget* window = shownPanelWindow();
            const std::string file = "activity-panel-" + name + "-" + suffix + ".png";
            save(window ? withPanel(bar, *window, appearance) : QImage(), file);
            if (window) check(*window, file);
        };
        auto panelShot = [&](const std::string& name) {
            c.showActivitySourcesPopover();
            savePanel(name);
            c.sourcesPopover().close();
        };

        lay(waitingScene, clock.wallNow());
        c.setMode(MenuController::Mode::autoMode);
        clock.advance(1.1);
        menuShot("waiting");

        // The user opens the menu while the sessions wait; work starts while it stays open.
        {
            ui::ScriptedMenuPresenter menus;
            menus.whileOpen([&](ui::Menu&) {
                drawMenu("open-waiting");
                lay(workingScene, clock.wallNow());
                clock.advance(1.1);
                drawMenu("open-working");
            });
            c.statusBarItem()->button()->performClick();
        }

        // Work goes on: the next poll keeps the Mac engaged.
        lay(workingScene, clock.wallNow());
        clock.advance(1.1);
        menuShot("working");
        panelShot("working");

        // Open for two refreshes, once a second each.
        c.showActivitySourcesPopover();
        clock.advance(1.0);
        clock.advance(1.0);
        savePanel("working-refreshed");
        c.sourcesPopover().close();

        // Opened in the other appearance, which then switches to this one.
        const Appearance other = appearance == Appearance::aqua ? Appearance::darkAqua : Appearance::aqua;
        setShotAppearance(other);
        c.showActivitySourcesPopover();
        setShotAppearance(appearance);
        savePanel(std::string("working-") + (other == Appearance::darkAqua ? "dark" : "light") + "-to");
        c.sourcesPopover().close();

        // Forty sessions, more than the screen has room for: the panel stops at the screen's
        // visible frame and its list scrolls, to the last card.
        {
            std::vector<std::string> ids, cwds;
            std::vector<Receipt> many;
            const char* terms[] = {"iTerm.app", "Apple_Terminal", "vscode", "WarpTerminal"};
            ids.reserve(40);
            cwds.reserve(40);
            for (int i = 0; i < 40; ++i) {
                ids.push_back("m" + std::to_string(i + 1));
                cwds.push_back("/Users/me/project-" + std::to_string(i + 1));
            }
            for (int i = 0; i < 40; ++i)
                many.push_back({"claude-code-cli", ids[i].c_str(), i % 3 ? "active" : "waiting", terms[i % 4],
                                cwds[i].c_str(), 2.0 + i, i % 3 ? i % 4 : 0, false});
            lay(many, clock.wallNow());
            clock.advance(1.1);
            c.showActivitySourcesPopover();
            savePanel("many-top");
            if (QWidget* window = shownPanelWindow())
                if (auto* list = window->findChild<QScrollArea*>("cards"))
                    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
            savePanel("many-end");
            c.sourcesPopover().close();
        }

        // The work stops: the grace starts, and 28 s later the Mac naps in 4:32.
        lay(stoppedScene, clock.wallNow());
        clock.advance(1.0);
        clock.advance(27.0);
        menuShot("napping");
        panelShot("napping");

        controller->cleanup();
        controller.reset();
        Files::removeItemQuietly(home + "/.tovrel");
        Files::removeItemQuietly(home + "/.claude");
        Files::removeItemQuietly(home + "/.codex");
    }
    MenuController::setTestModeForTesting(std::nullopt);
    Settings::setD(previous);
}

}  // namespace shots
