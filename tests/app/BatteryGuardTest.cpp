// The battery guard and the helper watchdog on the virtual clock: one check of the guard in every
// situation, a trip inside an engagement, the latch that outlives it, the alert, and the
// watchdog's ticks against a stand-in daemon.

#include "tests/app/support/ControllerFixture.h"
#include "tests/app/support/UiTestEnv.h"

#include "engine/HelperPresenter.h"
#include "engine/HelperProtocol.h"
#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/RunLoop.h"
#include "sim/Machine.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/FakeServer.h"
#include "windows/SettingsWindow.h"

#include <QLabel>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using apptest::ControllerTest;
using platform::Json;
using Source = PowerSourceMonitor::Source;

class BatteryGuardTest : public ControllerTest {
protected:
    // The Mac on battery with no charge reading at all.
    void batteryWithoutReading() {
        sim::Machine::update([](Json& state) {
            state["power"]["source"] = "battery";
            state["power"]["maxCapacity"] = 0;
        });
        c().powerSource.current = Source::battery;
    }

    int count(const std::vector<std::string>& calls, const std::string& call) {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }

    static constexpr const char* tripLine = "[Tovrel][TEST] Don't Die fired at ";
};

TEST_F(BatteryGuardTest, OneCheck) {
    start();
    struct Case {
        const char* name;
        bool engaged;
        bool guardOn;
        Source source;
        std::optional<int> pct;  // none: the Mac gives no charge reading
        int threshold;
        bool latchedBefore;
        bool trips;
        bool latchedAfter;
    } cases[] = {
        {"idle", false, true, Source::battery, 3, 5, false, false, false},
        {"guard switched off", true, false, Source::battery, 3, 5, false, false, false},
        {"guard switched off keeps an old latch", true, false, Source::ac, 50, 5, true, false, true},
        {"AC clears the latch", true, true, Source::ac, 3, 5, true, false, false},
        {"unknown source counts as AC", true, true, Source::unknown, 3, 5, true, false, false},
        {"latched: no second trip", true, true, Source::battery, 3, 5, true, false, true},
        {"exactly at the threshold", true, true, Source::battery, 5, 5, false, true, true},
        {"one above the threshold", true, true, Source::battery, 6, 5, false, false, false},
        {"below a 20% threshold", true, true, Source::battery, 19, 20, false, true, true},
        {"no reading is 100%, not at 99", true, true, Source::battery, std::nullopt, 99, false, false, false},
        {"no reading is 100%, at 100", true, true, Source::battery, std::nullopt, 100, false, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        setPower(/*battery=*/false);
        c().dontDieTriggered = false;
        Settings::setDontDieEnabled(true);
        if (k.engaged) c().engage();
        ASSERT_EQ(c().active, k.engaged);

        Settings::setDontDieEnabled(k.guardOn);
        Settings::setDontDiePct(k.threshold);
        if (k.pct) {
            setPower(k.source == Source::battery, *k.pct);
        } else {
            batteryWithoutReading();
        }
        c().powerSource.current = k.source;
        c().dontDieTriggered = k.latchedBefore;

        const std::string err = stderrOf([&] { c().checkBattery(); });
        EXPECT_EQ(c().dontDieTriggered, k.latchedAfter);
        EXPECT_EQ(c().active, k.engaged && !k.trips);
        if (k.trips) {
            EXPECT_EQ(err, std::string(tripLine) + std::to_string(k.pct.value_or(100)) + "%; disengaged.\n");
            EXPECT_FALSE(c().batteryTimer);
            EXPECT_EQ(statusFile()["active"], false);
            EXPECT_EQ(statusFile()["dontDieTriggered"], true);
        } else {
            EXPECT_EQ(err, "");
        }
        c().disengage();
    }
    EXPECT_TRUE(alerts.shown().empty()) << "test mode asks nothing";
}

// Engaging on battery already below the threshold: the click sounds and the stack goes on and at
// once off again, and nothing of the engagement is left running: no check timer, no watchdog, no
// walk detector, no morph towards the awake duck.
TEST_F(BatteryGuardTest, TripInsideEngageLeavesNothingRunning) {
    setPower(/*battery=*/true, 5);
    start();
    (void)calls();
    const std::string err = stderrOf([&] { c().setMode(MenuController::Mode::on); });
    EXPECT_EQ(err, std::string(tripLine) + "5%; disengaged.\n");
    const auto log = calls();
    EXPECT_EQ(count(log, "sound Tink 0.35"), 1);
    EXPECT_EQ(count(log, "assert PreventUserIdleSystemSleep"), 1);
    EXPECT_EQ(count(log, "release PreventUserIdleSystemSleep"), 1);
    EXPECT_EQ(count(log, "motion start"), 0) << "the walk detector never started";

    EXPECT_FALSE(c().active);
    EXPECT_TRUE(c().dontDieTriggered);
    EXPECT_FALSE(c().batteryTimer);
    EXPECT_FALSE(c().helperWatchdogTimer);
    EXPECT_FALSE(c().isWalkingNow);
    EXPECT_FALSE(c().blinkTimer);
    EXPECT_FALSE(c().transitionToActive) << "only the morph back to sleep may run";
    advance(1.0);
    EXPECT_FALSE(c().transitionTimer);
    EXPECT_TRUE(c().zzzTimer);
    EXPECT_FALSE(c().blinkTimer);
    EXPECT_EQ(c().statusItem->button()->image()->source(), IconRenderer::iconOffZ(0).get());
    EXPECT_EQ(c().currentMode(), MenuController::Mode::off);
}

// The latch lasts: on battery after a trip a manual On engages and stays on (the guard does not
// trip again for it); AC clears the latch, and unplugging with the charge still low trips the
// guard again at the next check.
TEST_F(BatteryGuardTest, LatchAfterATrip) {
    Settings::setDontDiePct(20);
    setPower(/*battery=*/true, 30);
    start();
    c().setMode(MenuController::Mode::on);
    ASSERT_TRUE(c().active);
    ASSERT_TRUE(c().batteryTimer);
    EXPECT_DOUBLE_EQ(c().batteryTimer->interval(), 30.0);

    setPower(/*battery=*/true, 20);
    std::string err = stderrOf([&] { advance(29.9); });
    EXPECT_TRUE(c().active) << "the next check is 30 s after the engagement";
    err = stderrOf([&] { advance(0.1); });
    EXPECT_EQ(err, std::string(tripLine) + "20%; disengaged.\n");
    EXPECT_FALSE(c().active);
    EXPECT_TRUE(c().dontDieTriggered);

    err = stderrOf([&] {
        c().setMode(MenuController::Mode::on);
        advance(95);
    });
    EXPECT_EQ(err.find("Don't Die"), std::string::npos) << err;
    EXPECT_TRUE(c().active) << "a manual On after a trip stays on until AC is seen";
    EXPECT_TRUE(c().dontDieTriggered);

    setPower(/*battery=*/false, 20);
    advance(30);
    EXPECT_FALSE(c().dontDieTriggered) << "a check on AC clears the latch";
    setPower(/*battery=*/true, 20);
    err = stderrOf([&] { advance(30); });
    EXPECT_EQ(err, std::string(tripLine) + "20%; disengaged.\n");
    EXPECT_FALSE(c().active);
}

// Outside test mode the trip asks the user, critically, with the charge in the text.
TEST_F(BatteryGuardTest, DontDieAlert) {
    MenuController::setTestModeForTesting(false);
    setPower(/*battery=*/true, 4);
    start();
    const int activations = ui::Application::shared().activationCount();
    c().engage();
    ASSERT_EQ(alerts.shown().size(), 1u);
    const auto& shown = alerts.shown()[0];
    EXPECT_EQ(shown.style, ui::AlertStyle::critical);
    EXPECT_EQ(shown.messageText, "Don't Die");
    EXPECT_EQ(shown.informativeText, "Battery at 4%. Tovrel turned itself off — plug in your charger.");
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Got it"}));
    EXPECT_EQ(ui::Application::shared().activationCount(), activations + 1);
    EXPECT_FALSE(c().active);
}

// The stand-in daemon of these cases listens on a socket in the test's own folder, which the one
// helper client then talks to.
class BatteryGuardWithStandInTest : public BatteryGuardTest {
protected:
    testenv::TempDir own;
    const std::string socket = own.file("helper.sock");
    std::unique_ptr<TovrelHelper> client = TovrelHelper::makeForTesting(socket, [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    });
    TovrelHelper::SharedScope scope{*client};
};

// The status file's "helper" and the coverage row rest on the daemon's answers to this process:
// a registration approved since the launch is asked at the menu's opening, "helper" is true once
// that was answered, false again (and on battery the row warns) once a command was refused, and
// true once a retry is answered; the file is rewritten at each change.
TEST_F(BatteryGuardWithStandInTest, TheStatusFilesHelperAndTheCoverageRowFollowTheDaemonsAnswers) {
    helpertest::FakeServer daemon(socket, {{}, {helpertest::Answer::reply, "no\n"}, {}});
    auto answered = [] {
        EXPECT_TRUE(platform::RunLoop::main().runUntil([] { return !TovrelHelper::shared().awaitingAnswer(); }, 10));
    };
    setPower(/*battery=*/true, 80);
    start();
    EXPECT_EQ(daemon.accepted(), 0) << "not registered: nothing goes out";
    EXPECT_EQ(statusFile()["helper"], false);

    sim::Machine::update([](Json& state) {
        state["helper"]["registered"] = true;
        state["helper"]["approved"] = true;
    });
    c().menuWillOpen(*c().menu);
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return daemon.accepted() >= 1; }, 10));
    EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"disable\n"}));
    answered();
    EXPECT_EQ(statusFile()["helper"], true);

    c().engage();
    answered();
    EXPECT_EQ(TovrelHelper::shared().answering(), TovrelHelper::Answering::refused);
    EXPECT_EQ(statusFile()["helper"], false);
    c().updateUI();
    EXPECT_FALSE(c().coverageItem->isHidden());
    EXPECT_EQ(c().coverageItem->title(), "⚠︎ Lid-closed not covered on battery — click to check Helper");

    // The stand-in runs no pmset: its "ok" counts once the flag agrees, as the daemon's pmset makes it.
    sim::Machine::update([](Json& state) { state["power"]["sleepDisabled"] = true; });
    advance(HelperHold::firstRetrySecs);
    answered();
    EXPECT_EQ(daemon.requests().back(), "enable\n");
    EXPECT_EQ(statusFile()["helper"], true);
    c().updateUI();
    EXPECT_TRUE(c().coverageItem->isHidden());
    // Quit while the stand-in still answers.
    quit();
}

// The watchdog against a stand-in daemon: no tick at once, the first after 30 s; a tick that finds
// system sleep on again sends "enable" and counts a strike; the status file is rewritten only when
// the count crosses into degraded and back; a registration that is not enabled resets the count
// and sends nothing.
TEST_F(BatteryGuardWithStandInTest, Watchdog) {
    helpertest::FakeServer daemon(socket, {{}});
    // The client writes each command once the run loop has brought it the stand-in's greeting.
    auto requests = [&](int n) {
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return daemon.accepted() >= n; }, 10))
            << "expected " << n << " requests";
        return daemon.requests();
    };
    auto helperRegistered = [](bool on) {
        sim::Machine::update([&](Json& state) {
            state["helper"]["registered"] = on;
            state["helper"]["approved"] = on;
        });
    };
    auto sleepDisabled = [](bool on) { sim::Machine::update([&](Json& state) { state["power"]["sleepDisabled"] = on; }); };
    // The stand-in answers each command at once; the controller has seen the answer once nothing is
    // awaited any more.
    auto answered = [] {
        EXPECT_TRUE(platform::RunLoop::main().runUntil([] { return !TovrelHelper::shared().awaitingAnswer(); }, 10));
    };

    setPower(/*battery=*/false);
    start();
    helperRegistered(true);
    c().engage();
    // The helper layer itself switches sleep off; the stand-in daemon runs no pmset, so the
    // flag stays as the test sets it.
    ASSERT_EQ(requests(1), (std::vector<std::string>{"enable\n"}));
    answered();
    ASSERT_TRUE(c().helperWatchdogTimer);
    EXPECT_DOUBLE_EQ(c().helperWatchdogTimer->interval(), 30.0);
    EXPECT_DOUBLE_EQ(c().helperWatchdogTimer->tolerance(), 5.0);
    // Past the morph and the settled screen passes after engaging (the first mirrors the virtual
    // display, and that display change brings a second; each publishes). Every repaint ends in a
    // throttled publish, and the blink repaints every few seconds: held still, so that the
    // publishes counted below are the watchdog's own.
    advance(5.0);
    c().stopBlinkAnimation();
    (void)calls();

    sleepDisabled(false);
    advance(24.9);
    EXPECT_EQ(daemon.accepted(), 1) << "no tick before 30 s";
    // To the tick and no further: time moved on past the answer's bound before the stand-in's
    // answer was read would count as no answer.
    advance(0.1);
    EXPECT_EQ(requests(2).back(), "enable\n");
    answered();
    EXPECT_EQ(c().helperStrikes, 1);
    EXPECT_EQ(count(calls(), "publish"), 0) << "one strike is not degraded yet";

    advance(30);
    EXPECT_EQ(requests(3).back(), "enable\n");
    answered();
    EXPECT_EQ(c().helperStrikes, 2);
    // Written at the crossing, and again once the answer of the re-arm came, when it came after
    // (the file carries no flag while an answer is awaited).
    const int crossing = count(calls(), "publish");
    EXPECT_GE(crossing, 1) << "the count crossed into degraded";
    EXPECT_LE(crossing, 2);
    EXPECT_EQ(statusFile()["helperStrikes"], 2);
    EXPECT_EQ(statusFile()["sleepDisabled"], false);
    c().updateUI();
    EXPECT_FALSE(c().coverageItem->isHidden());
    EXPECT_EQ(c().coverageItem->title(), "⚠︎ Lid-closed protection keeps switching off — click to check Helper");

    advance(30);
    EXPECT_EQ(requests(4).back(), "enable\n");
    answered();
    EXPECT_EQ(c().helperStrikes, 3);
    EXPECT_EQ(count(calls(), "publish"), 0) << "still degraded: nothing to tell";

    sleepDisabled(true);
    advance(30);
    EXPECT_EQ(c().helperStrikes, 0);
    EXPECT_EQ(count(calls(), "publish"), 1) << "back from degraded";
    EXPECT_FALSE(statusFile().contains("helperStrikes"));
    EXPECT_EQ(daemon.accepted(), 4) << "sleep is off: nothing re-sent";

    sleepDisabled(false);
    c().helperStrikes = 1;
    helperRegistered(false);
    advance(30);
    EXPECT_EQ(c().helperStrikes, 0);
    EXPECT_EQ(count(calls(), "publish"), 0);
    EXPECT_EQ(daemon.accepted(), 4) << "no registration: nobody to re-arm";

    helperRegistered(true);
    c().helperStrikes = 3;
    c().disengage();
    EXPECT_EQ(c().helperStrikes, 0);
    EXPECT_FALSE(c().helperWatchdogTimer);
    EXPECT_EQ(requests(5).back(), "disable\n");
    // Quit while the stand-in still answers, then leave the registration as it was found.
    quit();
    helperRegistered(false);
}

// A command the daemon did not answer is tried again within seconds, backing off, not at the next
// 30 s tick, and its answer ends the retries. The release is watched the same way: while "disable"
// goes unanswered with system sleep still off, the coverage row says so and its click tries again
// at once; the flag read off ends the watch.
TEST_F(BatteryGuardWithStandInTest, ACommandNotTakenIsTriedAgainWithinSeconds) {
    using helpertest::Answer;
    const Answer unanswered{Answer::reply, "no\n"};
    helpertest::FakeServer daemon(socket, {unanswered, unanswered, {}, unanswered, unanswered, unanswered, unanswered});
    const auto registered = [](bool on) {
        sim::Machine::update([&](Json& state) {
            state["helper"]["registered"] = on;
            state["helper"]["approved"] = on;
        });
    };
    const auto sleepDisabled = [](bool on) { sim::Machine::update([&](Json& state) { state["power"]["sleepDisabled"] = on; }); };
    // The stand-in has read the n-th command and the client has seen what became of it.
    const auto attempts = [&](int n) {
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return daemon.accepted() >= n; }, 10))
            << "expected " << n << " commands";
        EXPECT_TRUE(platform::RunLoop::main().runUntil([] { return !TovrelHelper::shared().awaitingAnswer(); }, 10));
        return daemon.accepted();
    };
    const auto warning = [&] { return c().coverageItem->isHidden() ? std::string("(hidden)") : c().coverageItem->title(); };
    uitest::qtApp();  // the row's click opens the Settings window

    setPower(/*battery=*/false);
    start();
    registered(true);
    // The stand-in runs no pmset: the flag stays as the test sets it.
    sleepDisabled(true);
    c().engage();
    EXPECT_EQ(attempts(1), 1);
    advance(1.9);
    EXPECT_EQ(daemon.accepted(), 1);
    advance(0.1);
    EXPECT_EQ(attempts(2), 2) << "tried again 2 s after the first went unanswered";
    advance(3.9);
    EXPECT_EQ(daemon.accepted(), 2);
    advance(0.1);
    EXPECT_EQ(attempts(3), 3) << "then after 4 s";
    EXPECT_FALSE(c().helperHold.retrying()) << "answered";
    advance(20);
    EXPECT_EQ(daemon.accepted(), 3) << "nothing more before the watchdog's tick";
    EXPECT_EQ(c().helperStrikes, 0) << "the flag read off throughout";
    EXPECT_EQ(daemon.requests(), (std::vector<std::string>{"enable\n", "enable\n", "enable\n"}));

    c().disengage();
    EXPECT_EQ(attempts(4), 4);
    EXPECT_EQ(daemon.requests().back(), "disable\n");
    EXPECT_EQ(warning(), MenuController::stillDisabledTitle);
    advance(2);
    EXPECT_EQ(attempts(5), 5);
    EXPECT_TRUE(c().coverageItem->performAction());
    EXPECT_EQ(attempts(6), 6) << "the click tries again at once";
    EXPECT_EQ(daemon.requests().back(), "disable\n");
    EXPECT_EQ(warning(), MenuController::stillDisabledTitle);
    ASSERT_TRUE(c().settings) << "and opens the Settings window";
    EXPECT_EQ(c().settings->shownTab(), SettingsWindow::tovrelGeneral) << "on the tab that tells of it";
    // Read and closed: while it showed a Helper that had not answered, the window asked of it too.
    c().settings->window()->close();

    // Sleep back on by other means (the daemon's watch of another process, a restart): the next
    // attempt finds it so and ends the watch.
    sleepDisabled(false);
    advance(2);
    EXPECT_EQ(attempts(7), 7);
    EXPECT_EQ(warning(), "(hidden)");
    EXPECT_FALSE(c().helperHold.retrying()) << "the watch has ended";
    advance(30);
    EXPECT_EQ(daemon.accepted(), 7);

    quit();
    registered(false);
}

// The approval withdrawn while engaged: launchd ends the daemon with sleep still disabled, so the
// Off that follows cannot be sent. The row says sleep is still disabled, the duck stays awake, and
// the row's click opens Settings on General, which says so too and what to do; once the flag reads
// off, all three go back.
TEST_F(BatteryGuardWithStandInTest, AnOffThatLeftSleepDisabledSaysSoInTheRowTheDuckAndGeneral) {
    helpertest::FakeServer daemon(socket, {{}});
    const auto approved = [](bool on) {
        sim::Machine::update([&](Json& state) {
            state["helper"]["registered"] = true;
            state["helper"]["approved"] = on;
        });
    };
    const auto sleepDisabled = [](bool on) { sim::Machine::update([&](Json& state) { state["power"]["sleepDisabled"] = on; }); };
    const auto duck = [&] { return c().statusItem->button()->image()->source(); };
    uitest::qtApp();

    setPower(/*battery=*/false);
    start();
    approved(true);
    sleepDisabled(true);  // the stand-in runs no pmset
    c().engage();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return daemon.accepted() == 1; }, 10));
    ASSERT_TRUE(platform::RunLoop::main().runUntil([] { return !TovrelHelper::shared().awaitingAnswer(); }, 10));
    approved(false);
    c().setMode(MenuController::Mode::off);
    advance(1.0);  // past the morph to sleep
    EXPECT_FALSE(c().coverageItem->isHidden());
    EXPECT_EQ(c().coverageItem->title(), MenuController::stillDisabledTitle);
    EXPECT_EQ(duck(), IconRenderer::icon(true).get()) << "the Mac is kept awake";

    EXPECT_TRUE(c().coverageItem->performAction());
    ASSERT_TRUE(c().settings);
    EXPECT_EQ(c().settings->shownTab(), SettingsWindow::tovrelGeneral);
    auto* status = c().settings->window()->findChild<QLabel*>("helperStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text().toStdString(), "macOS sleep still disabled — approve the Helper to restore it.");

    sleepDisabled(false);
    advance(4.1);  // the watch reads the flag again
    EXPECT_TRUE(c().coverageItem->isHidden());
    EXPECT_NE(duck(), IconRenderer::icon(true).get());
    c().settings->windowDidBecomeKey();
    EXPECT_EQ(status->text().toStdString(), "Approve in Login Items.");
    EXPECT_EQ(daemon.accepted(), 1) << "nothing went out without the approval";

    quit();
    sim::Machine::update([](Json& state) {
        state["helper"]["registered"] = false;
        state["helper"]["approved"] = false;
    });
}

// "enable" and "disable" go out without waiting, and the daemon carries them out before it
// answers: until it has, the system's flag may still be the one from before, so the status file
// carries none; the answer writes it again with the flag as it now is, and only when it moved.
TEST_F(BatteryGuardWithStandInTest, TheStatusFilesSleepFlagWaitsForTheDaemonsAnswer) {
    using helpertest::Answer;
    // The four commands below are answered when the test says so; the quit's is answered at once.
    helpertest::FakeServer daemon(socket, {{Answer::hold, ""}, {Answer::hold, ""}, {Answer::hold, ""}, {Answer::hold, ""}, {}});
    const auto registered = [](bool on) {
        sim::Machine::update([&](Json& state) {
            state["helper"]["registered"] = on;
            state["helper"]["approved"] = on;
        });
    };
    const auto sleepDisabled = [](bool on) { sim::Machine::update([&](Json& state) { state["power"]["sleepDisabled"] = on; }); };
    const auto answered = [&] {
        return platform::RunLoop::main().runUntil([] { return !TovrelHelper::shared().awaitingAnswer(); }, 10);
    };

    setPower(/*battery=*/false);
    start();
    registered(true);
    advance(3);  // past the cache of the launch's own reading
    const auto read = [&](int n) {
        return platform::RunLoop::main().runUntil([&] { return daemon.accepted() == n; }, 10);
    };
    c().engage();
    ASSERT_TRUE(read(1));
    ASSERT_TRUE(TovrelHelper::shared().awaitingAnswer());
    EXPECT_EQ(statusFile()["active"], true);
    EXPECT_FALSE(statusFile().contains("sleepDisabled")) << "read before the daemon's pmset ran";

    // Its pmset has run; then it answers.
    sleepDisabled(true);
    (void)calls();
    daemon.answerHeld();
    ASSERT_TRUE(answered());
    EXPECT_EQ(count(calls(), "publish"), 1);
    EXPECT_EQ(statusFile()["sleepDisabled"], true);

    // Sent again while the flag already reads so (the watchdog's re-arm): nothing to write.
    TovrelHelper::shared().enable();
    ASSERT_TRUE(read(2));
    daemon.answerHeld();
    ASSERT_TRUE(answered());
    EXPECT_EQ(count(calls(), "publish"), 0);

    c().disengage();
    ASSERT_TRUE(read(3));
    EXPECT_EQ(daemon.requests().back(), "disable\n");
    EXPECT_FALSE(statusFile().contains("sleepDisabled"));
    sleepDisabled(false);
    daemon.answerHeld();
    ASSERT_TRUE(answered());
    EXPECT_EQ(statusFile()["sleepDisabled"], false);

    // A daemon that never answers: the wait ends with the receive time-out, and the file follows.
    c().engage();
    ASSERT_TRUE(read(4));
    sleepDisabled(true);
    advance(HelperProtocol::receiveTimeoutSeconds);
    EXPECT_FALSE(TovrelHelper::shared().awaitingAnswer());
    EXPECT_EQ(statusFile()["sleepDisabled"], true);

    quit();
    registered(false);
}

// What ends a failure is said in the same turn: a release that timed out leaves sleep disabled,
// and the daemon's late "ok" (with the flag off again) makes the status file's "helper" true at
// once, not at its next throttled write. Try Again, with the daemon gone since, keeps saying that
// failure, with its own button, until the new ask ends.
TEST_F(BatteryGuardWithStandInTest, ALateAnswerAndTryAgainShowAtOnceWhatTheyChanged) {
    using helpertest::Answer;
    auto daemon = std::make_unique<helpertest::FakeServer>(
        socket, std::vector<helpertest::Answer>{{Answer::hold, ""}, {Answer::hold, ""}});
    const auto registered = [](bool on) {
        sim::Machine::update([&](Json& state) {
            state["helper"]["registered"] = on;
            state["helper"]["approved"] = on;
        });
    };
    const auto sleepDisabled = [](bool on) { sim::Machine::update([&](Json& state) { state["power"]["sleepDisabled"] = on; }); };
    const auto answered = [] {
        return platform::RunLoop::main().runUntil([] { return !TovrelHelper::shared().awaitingAnswer(); }, 10);
    };
    const auto shown = [&] { return HelperPresenter::present(HelperPresenter::read(c().helperContext())).which; };
    // The stand-in counts on a thread of its own, which wakes nothing here: the loop runs in slices.
    const auto served = [&](int n) {
        return testenv::waitFor(
            [&] {
                (void)platform::RunLoop::main().runUntil([] { return false; }, 0.01);
                return daemon->accepted() == n;
            },
            10);
    };

    setPower(/*battery=*/false);
    start();
    registered(true);
    advance(3);  // past the cache of the launch's own reading
    sleepDisabled(true);  // the stand-in runs no pmset
    c().engage();
    ASSERT_TRUE(served(1));
    daemon->answerHeld();
    ASSERT_TRUE(answered());
    EXPECT_EQ(statusFile()["helper"], true);

    c().disengage();
    ASSERT_TRUE(served(2));
    testing::internal::CaptureStderr();
    advance(HelperProtocol::receiveTimeoutSeconds);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c().helperHold.stillDisabled());
    EXPECT_EQ(statusFile()["helper"], false);
    sleepDisabled(false);
    daemon->answerHeld();
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !c().helperHold.stillDisabled(); }, 10));
    EXPECT_EQ(shown(), HelperPresenter::Case::ready);
    EXPECT_EQ(statusFile()["helper"], true) << "the late answer is published with what it ended";

    // The daemon goes: an On finds nothing listening.
    daemon.reset();
    testing::internal::CaptureStderr();
    // Each ask finds nothing, registers again and tries once more after a pause of a fraction of a
    // second.
    const auto askEnded = [&] {
        advance(0.5);
        return answered();
    };
    c().engage();
    ASSERT_TRUE(askEnded());
    ASSERT_EQ(shown(), HelperPresenter::Case::notRunning);
    c().tryHelperAgain();
    ASSERT_TRUE(TovrelHelper::shared().awaitingAnswer());
    EXPECT_EQ(shown(), HelperPresenter::Case::notRunning) << "while the new ask runs";
    ASSERT_TRUE(askEnded());
    EXPECT_EQ(shown(), HelperPresenter::Case::notRunning);
    (void)testing::internal::GetCapturedStderr();

    quit();
    registered(false);
}

}  // namespace
