// Alerts as the system's code runs them: buttons and their responses, the modal mode around the
// presenter, and the scripted presenter's answers.

#include "platform/RunLoop.h"
#include "platform/VirtualClock.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ScriptedPresenters.h"

#include <gtest/gtest.h>

using namespace ui;
using platform::RunLoop;
using platform::RunLoopMode;

namespace {

// Checks the modal alert without a user: each test creates a scripted presenter, sets its answer,
// calls runModal() and compares the returned code with the button it should stand for. The
// presenter is created before runModal(), which takes its answer from it. The fixture's clock
// scope is built before each test body and outlives its timers, so time moves by explicit advances
// instead of real waiting.
class AlertModelTest : public ::testing::Test {
protected:
    platform::VirtualClockScope clockScope;
};

Alert consent() {
    Alert a;
    a.setAlertStyle(AlertStyle::informational);
    a.setMessageText("Connect Claude Code?");
    a.setInformativeText("Tovrel can add its own hook entries.");
    // EXPECT, not ASSERT: a fatal assertion returns void, which a function returning an Alert
    // cannot do.
    EXPECT_EQ(a.addButton("Connect"), alertFirstButtonReturn);
    EXPECT_EQ(a.addButton("Not Now"), alertSecondButtonReturn);
    return a;
}

TEST_F(AlertModelTest, AnswersByTitleAndRecordsWhatWasShown) {
    ScriptedAlertPresenter presenter;
    presenter.answer("Not Now");
    Alert a = consent();
    EXPECT_EQ(a.runModal(), alertSecondButtonReturn);
    ASSERT_EQ(presenter.shown().size(), 1u);
    const auto& shown = presenter.shown()[0];
    EXPECT_EQ(shown.style, AlertStyle::informational);
    EXPECT_EQ(shown.messageText, "Connect Claude Code?");
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Connect", "Not Now"}));
    EXPECT_EQ(shown.response, alertSecondButtonReturn);

    // Unscripted: Return, the first button.
    EXPECT_EQ(a.runModal(), alertFirstButtonReturn);
    // No button carries this title, so runModal() throws; the mode check after it shows that the
    // exception also leaves the loop in Default.
    presenter.answer("Cancel");
    EXPECT_THROW(a.runModal(), std::logic_error);
    EXPECT_EQ(RunLoop::main().currentMode(), RunLoopMode::Default);
}

TEST_F(AlertModelTest, AnAlertWithoutButtonsShowsOK) {
    ScriptedAlertPresenter presenter;
    Alert a;
    a.setMessageText("Couldn't set up the Helper");
    presenter.answer("OK");
    EXPECT_EQ(a.runModal(), alertFirstButtonReturn);
    EXPECT_EQ(presenter.shown()[0].buttons, (std::vector<std::string>{"OK"}));
}

TEST_F(AlertModelTest, CommonTimersFireWhileTheAlertWaitsAndDefaultOnesAfter) {
    auto& clock = clockScope.clock();
    std::vector<std::string> log;
    platform::Timer common, deflt;
    common.schedule(1, [&] { log.push_back("common"); }, RunLoopMode::Common, 1);
    deflt.schedule(1, [&] { log.push_back("default"); }, RunLoopMode::Default);
    ScriptedAlertPresenter presenter;
    presenter.answerWith([&](const Alert& a) {
        EXPECT_EQ(RunLoop::main().currentMode(), RunLoopMode::Modal);
        // From 0 to 2.5 s the repeating common timer fires at 1 and 2; the default one, due at 1,
        // is held back by Modal mode.
        clock.advance(2.5);
        return a.responseFor("Got it");
    });
    Alert a;
    a.setMessageText("Don't Die");
    a.addButton("Got it");
    EXPECT_EQ(a.runModal(), alertFirstButtonReturn);
    // Back in Default mode, the overdue timer fires without further advance; the common one is
    // next due at 3, so it adds no third entry.
    clock.runDue();
    EXPECT_EQ(log, (std::vector<std::string>{"common", "common", "default"}));
}

}  // namespace
