// tovrel-shots' screens of Auto: the real controller's status menu, with its Activity Sources
// submenu open, while trusted AI tools work, wait or the Mac is about to nap, and the Activity panel
// under the duck. The sessions are real receipts of Claude and Codex in the shots' own home, read by
// the controller's own receipt monitor; the engagement itself is only set on the controller (no
// layer is switched for a picture).
//
//   status-menu-auto-working-<appearance>.png  two sessions working, one waiting
//   status-menu-auto-waiting-<appearance>.png  nothing working, sessions waiting
//   status-menu-auto-napping-<appearance>.png  the work stopped, the grace counting down
//   activity-panel-working-<appearance>.png, activity-panel-napping-<appearance>.png

#include "app/ActivitySourcesPopover.h"
#include "app/MenuController.h"
#include "app/shots/ShotsCommon.h"
#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/ui/QtMenu.h"
#include "sources/SourceProvisioner.h"

#include <QApplication>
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

const Receipt workingScene[] = {
    {"claude-code-cli", "s1", "active", "iTerm.app", "/Users/me/tovrel", 2, 2, true},
    {"codex-cli", "s2", "active", "Apple_Terminal", "/Users/me/api-server", 5, 0, false},
    {"claude-code-cli", "s3", "waiting", "vscode", "/Users/me/website", 48, 0, true},
};
const Receipt waitingScene[] = {
    {"claude-code-cli", "s1", "waiting", "iTerm.app", "/Users/me/tovrel", 12, 0, true},
    {"claude-code-cli", "s3", "waiting", "vscode", "/Users/me/website", 95, 0, false},
};
const Receipt nappingScene[] = {
    {"claude-code-cli", "s1", "waiting", "iTerm.app", "/Users/me/tovrel", 28, 0, true},
    {"codex-cli", "s2", "waiting", "Apple_Terminal", "/Users/me/api-server", 33, 0, false},
};

// The controller on the shots' status item, with Claude and Codex trusted in Auto.
class AutoScene {
public:
    explicit AutoScene(const std::shared_ptr<ui::StatusItem>& item) {
        wasAuto_ = Settings::autoSourceEnabled();
        trusted_ = Settings::enabledSources();
        (void)SourceProvisioner::ensureProvisioned();
        Settings::setAutoSourceEnabled(true);
        Settings::setSource("Claude", true);
        Settings::setSource("Codex", true);
        controller = std::make_shared<MenuController>();
        controller->statusItem = item;
        controller->buildMenu();
    }

    ~AutoScene() {
        controller->sourceMonitor.stop();
        if (controller->sourcesPopover().isShown()) controller->sourcesPopover().close();
        clearReceipts();
        controller.reset();
        Settings::setAutoSourceEnabled(wasAuto_);
        Settings::setEnabledSources(trusted_);
    }

    // Lays the scene's receipts down, lets the monitor read them once, and refreshes the menu.
    template <size_t N>
    void play(const Receipt (&receipts)[N], bool engaged, std::optional<double> graceLeft) {
        clearReceipts();
        const double now = MenuController::now();
        for (const Receipt& r : receipts) write(r, now);
        controller->sourceMonitor.stop();
        controller->sourceMonitor.start();
        (void)controller->sourceMonitor.isAnySourceWorking();
        controller->active = engaged;
        controller->engageReason = MenuController::EngageReason::autoPolicy;
        controller->setAutoStandDownAt(graceLeft ? std::optional<double>(now + *graceLeft) : std::nullopt);
        controller->updateUI();
    }

    std::shared_ptr<MenuController> controller;

private:
    static std::string home() { return Files::homeDirectory(); }

    static void write(const Receipt& r, double now) {
        const std::string active = home() + "/.tovrel/sources/" + r.slug + "/active";
        Files::createDirectories(active, 0700);
        std::string text = std::string(r.state) + "\nterm=" + r.term + "\ncwd=" + r.cwd + "\n";
        if (r.transcript) {
            const std::string tx = home() + "/.claude/projects/" + r.id + "/transcript.jsonl";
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

    static void clearReceipts() {
        for (const char* slug : {"claude-code-cli", "codex-cli"})
            Files::removeItemQuietly(home() + "/.tovrel/sources/" + slug + "/active");
    }

    bool wasAuto_ = false;
    std::set<std::string> trusted_;
};

// The bar's right end on the desktop, the status menu open under the item with `open` highlighted
// and its submenu beside it, to the left as there is no room to the right at the bar's end.
QImage withSubmenu(ui::MenuBarWindow& bar, const ui::StatusItem& item, const std::shared_ptr<ui::Menu>& menu,
                   const std::shared_ptr<ui::MenuItem>& open, Appearance a) {
    constexpr int width = 860;
    const QImage end = barEnd(bar, width);
    const QImage main = ui::MenuWindow::renderMenu(menu, open);
    const QImage sub = ui::MenuWindow::renderMenu(open->submenu());
    const double dpr = end.devicePixelRatio();
    auto points = [](const QImage& image) { return QSize(qRound(image.width() / image.devicePixelRatio()),
                                                         qRound(image.height() / image.devicePixelRatio())); };
    const QSize mainSize = points(main), subSize = points(sub);
    ui::MenuWindow layout(menu, nullptr);
    const int rowTop = layout.rectOf(*open).top();
    const int menuTop = ui::MenuBarWindow::height + 1;
    const int subTop = menuTop + rowTop - ui::MenuWindow::verticalPadding;
    const int shotWidth = qRound(end.width() / dpr);
    const int height = std::max(menuTop + mainSize.height(), subTop + subSize.height()) + 40;

    QImage shot(qRound(shotWidth * dpr), qRound(height * dpr), QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(dpr);
    QPainter p(&shot);
    paintDesktop(p, shotWidth, height, a);
    p.drawImage(QPointF(0, 0), end);
    const QRect r = bar.itemRect(item);
    const int offset = bar.width() - shotWidth;
    const int x = std::max(0, std::min(r.x() - offset, shotWidth - mainSize.width() - 4));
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
    const int shotWidth = qRound(end.width() / dpr);
    const int offset = bar.width() - shotWidth;
    const QPoint at = panel.pos() - bar.pos() - QPoint(offset, 0);
    const int height = at.y() + qRound(image.height() / image.devicePixelRatio()) + 40;
    QImage shot(qRound(shotWidth * dpr), qRound(height * dpr), QImage::Format_ARGB32_Premultiplied);
    shot.setDevicePixelRatio(dpr);
    QPainter p(&shot);
    paintDesktop(p, shotWidth, height, a);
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

void writeAutoShots(ui::MenuBarWindow& bar, const std::shared_ptr<ui::StatusItem>& item, const std::string& suffix,
                    const Save& save) {
    const Appearance a = ui::Application::shared().effectiveAppearance();
    AutoScene scene(item);
    auto& c = *scene.controller;

    auto menuShot = [&](const char* name) {
        save(withSubmenu(bar, *item, c.menu, c.sourcesItem, a), std::string("status-menu-auto-") + name + "-" + suffix + ".png");
    };
    auto panelShot = [&](const char* name) {
        c.showActivitySourcesPopover();
        if (QWidget* window = shownPanelWindow()) {
            save(withPanel(bar, *window, a), std::string("activity-panel-") + name + "-" + suffix + ".png");
        } else {
            save(QImage(), std::string("activity-panel-") + name + "-" + suffix + ".png");
        }
        c.sourcesPopover().close();
    };

    scene.play(workingScene, /*engaged=*/true, std::nullopt);
    menuShot("working");
    panelShot("working");
    scene.play(waitingScene, /*engaged=*/false, std::nullopt);
    menuShot("waiting");
    scene.play(nappingScene, /*engaged=*/true, 272.4);
    menuShot("napping");
    panelShot("napping");
}

}  // namespace shots
