// tovrel-shots: the Settings window's Auto tab on the shots' simulated Mac and HOME.
//   settings-auto-sources-<appearance>.png  Auto on: Claude connected, Codex needing repair (its
//                                            hooks never installed), Ollama and LM Studio observed,
//                                            a source of the user's own with a long name, after
//                                            "Refresh"
//   settings-auto-off-<appearance>.png      the same list with Auto off
//   settings-auto-scrolled-tick-<appearance>.png
//                                            every source listed, scrolled to the middle, after
//                                            LM Studio was ticked there: the list keeps its place
//                                            and the ticked box the focus
//   settings-auto-empty-<appearance>.png    no source at all: the empty-list note

#include "app/shots/Shots.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "sources/ExternalSourceWatcher.h"
#include "sources/SourceProvisioner.h"
#include "windows/SettingsWindow.h"

#include <QCheckBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <cstdio>

namespace shots {
namespace {

namespace Files = platform::Files;

void writeUserRecipe(const std::string& slug, const std::string& json) {
    const std::string dir = Files::join(SourceProvisioner::sourcesFolderURL(), slug);
    Files::createDirectories(dir);
    Files::writeAtomically(Files::join(dir, "source.json"), json);
}

// What the shots change of the HOME and the preferences, put back afterwards.
struct Saved {
    bool autoOn = Settings::autoSourceEnabled();
    std::set<std::string> enabled = Settings::enabledSources();
    std::set<std::string> deleted = Settings::deletedSources();
    ~Saved() {
        Settings::setAutoSourceEnabled(autoOn);
        Settings::setEnabledSources(enabled);
        Settings::setDeletedSources(deleted);
        Files::removeItemQuietly(SourceProvisioner::tovrelFolderURL());
    }
};

}  // namespace

void writeAutoTabShots(ui::Appearance appearance, const std::string& suffix, const Save& save) {
    Saved saved;
    // Five rows, all in view: two built-in AI tools, both observed built-ins and the user's own.
    Settings::setDeletedSources({"Gemini", "Qwen", "Cursor", "Copilot", "OpenCode"});
    SourceProvisioner::ensureProvisioned();
    writeUserRecipe("render-farm",
                    R"({"schema": "app.gettovrel.activity-source.v1", "name": "render-farm", )"
                    R"("displayName": "Render farm watcher for the nightly video exports", "type": "reported", )"
                    R"("method": "reported"})");
    Settings::setEnabledSources({"Claude", "Codex", "Ollama", "render-farm"});
    Settings::setAutoSourceEnabled(true);
    try {
        ActivitySourceHookInstaller::installHooks("Claude");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel-shots: Claude's hooks not installed: %s\n", e.what());
    }

    SettingsWindow settings;
    settings.currentModeIndex = [] { return Settings::autoSourceEnabled() ? 2 : 0; };
    auto shoot = [&](const std::string& name) {
        settings.show();
        settings.tabSelected(SettingsWindow::tovrelAdvanced);
        settle([&] { return !settings.isResizing(); });
        const std::string file = "settings-auto-" + name + "-" + suffix + ".png";
        save(titled(*settings.window(), appearance), file);
        check(*settings.window(), file);
    };
    settings.show();
    // A note under the buttons, as a user sees it after pressing "Refresh".
    if (auto* refresh = settings.window()->findChild<QPushButton*>("refreshSourceList")) refresh->click();
    shoot("sources");
    Settings::setAutoSourceEnabled(false);
    shoot("off");

    // Every built-in source and the user's own: more rows than the area holds.
    Settings::setDeletedSources({});
    SourceProvisioner::ensureProvisioned();
    Settings::setAutoSourceEnabled(true);
    settings.show();
    settings.tabSelected(SettingsWindow::tovrelAdvanced);
    auto* scroll = settings.window()->findChild<QScrollArea*>("sourceListScroll");
    if (scroll) {
        QScrollBar* bar = scroll->verticalScrollBar();
        settle([&] { return !settings.isResizing() && bar->maximum() > 0; });
        auto* box = settings.window()->findChild<QCheckBox*>("sourceToggle.LM Studio");
        if (box) focusByKeyboard(*box);  // ticked from the keyboard
        bar->setValue(bar->maximum() / 2);
        if (box) box->click();
        // The rows the tick threw away gone, the new ones laid out.
        settle([&] { return settings.window()->findChildren<QCheckBox*>("sourceToggle.LM Studio").size() == 1; });
        const std::string file = "settings-auto-scrolled-tick-" + suffix + ".png";
        save(titled(*settings.window(), appearance), file);
        check(*settings.window(), file);
        if (bar->value() != bar->maximum() / 2) findings().push_back(file + ": the list moved after the tick");
    }

    Files::removeItemQuietly(SourceProvisioner::sourcesFolderURL());
    Settings::setDeletedSources(ExternalSourceWatcher::bundledSourceNames());
    Settings::setAutoSourceEnabled(true);
    shoot("empty");
    settings.window()->close();
}

}  // namespace shots
