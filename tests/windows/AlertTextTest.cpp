// Alerts show all of their text at any length: the longest texts the application really shows,
// raised by the code that raises them (Add Source, the Connect confirmation, Delete, the hook
// warning with the installer's error for every trusted tool), each shown as the dialog the user
// sees, whose labels then hold their whole text, none of them cut off.

#include "app/MenuController.h"
#include "app/shots/Inspect.h"
#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/ui/QtAlert.h"
#include "platform/ui/QtUI.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "tests/windows/support/WindowFixture.h"
#include "windows/SettingsWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace {

namespace Files = platform::Files;

// Shows every alert as the application's dialog and looks at it before answering its way out.
class LookingPresenter : public ui::AlertPresenter {
public:
    struct Seen {
        std::string message;
        std::string informative;
        std::vector<std::string> findings;
    };

    ui::ModalResponse present(const ui::Alert& alert) override {
        ui::AlertDialog dialog(alert);
        dialog.show();
        QApplication::processEvents();
        Seen seen{alert.messageText(), alert.informativeText(), shots::inspect(dialog)};
        // The labels hold the whole texts, and each is as tall as its text at its width.
        for (const char* name : {"messageText", "informativeText"}) {
            const auto* label = dialog.findChild<QLabel*>(name);
            if (!label) continue;
            const std::string whole = name == std::string("messageText") ? alert.messageText() : alert.informativeText();
            if (label->text().toStdString() != whole) seen.findings.push_back(std::string(name) + " does not hold the text");
            if (label->height() < label->heightForWidth(label->width()))
                seen.findings.push_back(std::string(name) + " is shorter than its text");
            if (label->geometry().bottom() > dialog.height())
                seen.findings.push_back(std::string(name) + " ends below the dialog");
        }
        this->seen.push_back(std::move(seen));
        if (const auto cancel = alert.responseFor("Cancel")) return cancel;
        return ui::alertFirstButtonReturn + static_cast<ui::ModalResponse>(alert.shownButtons().size()) - 1;
    }

    std::vector<Seen> seen;
};

class AlertTextTest : public wintest::WindowTest {
protected:
    AlertTextTest() : qt(ui::QtUI::Options{.driveRunLoop = false, .showMenuBar = false}) {}

    ui::QtUI qt;
    LookingPresenter looking;
    platform::ServiceScope<ui::AlertPresenter> scope{&looking};
};

TEST_F(AlertTextTest, TheLongestRealTextsShowWhole) {
    Settings::setAutoSourceEnabled(true);
    {
        SettingsWindow settings;
        settings.currentModeIndex = [] { return 2; };
        settings.show();
        settings.tabSelected(SettingsWindow::tovrelAdvanced);
        ASSERT_TRUE(waitUntil([&] { return !settings.isResizing(); }));
        QWidget* w = settings.window();
        find<QPushButton>(w, "addTrustedSource")->click();
        find<QCheckBox>(w, "sourceToggle.Claude")->click();  // a built-in AI tool, not yet connected
        find<QPushButton>(w, "delete.claude-code-cli")->click();
    }

    // The hook warning with the installer's own error: every trusted tool's configuration holds a
    // list where an object belongs, one line of the error each.
    const std::string home = Files::homeDirectory();
    for (const char* tool : {"Claude", "Codex", "Gemini", "Qwen"}) Settings::setSource(tool, true);
    for (const char* config : {"/.claude/settings.json", "/.codex/hooks.json", "/.gemini/settings.json", "/.qwen/settings.json"}) {
        Files::createDirectories(Files::dirName(home + config), 0700);
        Files::writeAtomically(home + config, "[1, 2, 3]\n");
    }
    std::exception_ptr error;
    try {
        ActivitySourceHookInstaller::install(true);
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    MenuController::setTestModeForTesting(false);  // the warning is not shown in test mode
    std::make_shared<MenuController>()->presentHookWarning(error);
    MenuController::setTestModeForTesting(std::nullopt);

    ASSERT_EQ(looking.seen.size(), 4u);
    const char* expected[] = {"Add Trusted Source", "Connect Claude?", "Delete Claude?",
                              "Auto is on, but source connection failed"};
    for (size_t i = 0; i < looking.seen.size(); ++i) {
        const auto& s = looking.seen[i];
        EXPECT_EQ(s.message, expected[i]);
        std::string findings;
        for (const auto& f : s.findings) findings += f + "\n";
        EXPECT_TRUE(s.findings.empty()) << s.message << ":\n" << findings;
    }
    // The parts that were lost before: the tip at the end, the second paragraph, the error itself.
    EXPECT_NE(looking.seen[0].informative.find("Duck tip:"), std::string::npos);
    EXPECT_NE(looking.seen[1].informative.find("\n\nAfter connecting"), std::string::npos);
    EXPECT_NE(looking.seen[3].informative.find("Qwen: Hook config exists but is not a JSON object"), std::string::npos);
}

}  // namespace
