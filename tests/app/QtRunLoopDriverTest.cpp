// The main run loop carried on Qt's event loop, in real time: modes while a real menu or alert is
// open, nested loops opened from a handler, wake-ups from other threads, quitting rules, modes left
// out of order, and the deliberate stops (a throwing handler, terminate inside an alert).

#include "platform/RunLoop.h"
#include "platform/VirtualClock.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/QtAlert.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/QtRunLoopDriver.h"
#include "platform/ui/QtUI.h"
#include "platform/ui/StatusBar.h"
#include "tests/app/support/UiTestEnv.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>

using namespace ui;
using platform::RunLoop;
using platform::RunLoopMode;
using platform::Timer;

namespace {

using Log = std::vector<std::string>;

// Runs the main run loop on Qt's event loop and checks which handlers fire, in which mode and in
// what order. The fixture builds a QtUI that drives the loop; most of its tests schedule timers or
// post work, then call spin() while handlers set flags or append to the shared log that the test
// compares afterwards. Tests that build a driver themselves or end the process use plain TEST
// instead, and the latter run in a child process judged by its exit and its stderr text.
class QtRunLoopDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        uitest::qtApp();
        RunLoop::resetMain();
        qt = std::make_unique<QtUI>(QtUI::Options{.driveRunLoop = true, .showMenuBar = true});
    }
    void TearDown() override {
        // The reverse of SetUp: the QtUI goes before the loop is reset, so it never outlives the
        // loop it was built on. The timers and pipes local to a test body are already destroyed by
        // now.
        qt.reset();
        RunLoop::resetMain();
    }

    // Runs Qt's loop until `done` or 10 s pass.
    bool spin(const std::function<bool()>& done) {
        // The condition is polled every 5 ms, so handlers need not signal the loop. Both timers
        // are locals, so their connections, which capture this frame by reference, end with the
        // call.
        QTimer poll;
        QTimer limit;
        bool timedOut = false;
        QEventLoop loop;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done()) loop.quit();
        });
        QObject::connect(&limit, &QTimer::timeout, [&] {
            timedOut = true;
            loop.quit();
        });
        poll.start(5);
        limit.start(10000);
        // A condition that already holds returns true without running the loop at all.
        if (!done()) loop.exec();
        return !timedOut;
    }

    // A pipe whose read end is a default-mode descriptor source, written before the test opens a
    // menu or an alert: it must wait until that closes.
    struct Pipe {
        int fds[2];
        // Stays -1 until watch() registers a source, which tells the destructor whether there is
        // one to remove.
        int id = -1;
        Pipe() { EXPECT_EQ(::pipe(fds), 0); }
        ~Pipe() {
            // The source is removed before the descriptors close, so the loop is never left
            // watching a closed or reused number.
            if (id >= 0) RunLoop::main().removeDescriptor(id);
            ::close(fds[0]);
            ::close(fds[1]);
        }
        void watch(Log& log, const std::function<RunLoopMode()>& mode) {
            // The handler keeps this pipe's address and a reference to the log, so both must
            // outlive the source. `mode` is copied.
            id = RunLoop::main().addDescriptor(fds[0], RunLoopMode::Default, [this, &log, mode] {
                char c;
                // Takes the only byte out again, leaving nothing to read, so the log gets a single
                // descriptor line.
                EXPECT_EQ(::read(fds[0], &c, 1), 1);
                log.push_back(std::string("descriptor in ") + (mode() == RunLoopMode::Default ? "default" : "other"));
            });
            // Written once the source is registered, so the descriptor is ready at once and only
            // the loop's mode can hold its handler back.
            EXPECT_EQ(::write(fds[1], "x", 1), 1);
        }
    };

    static std::string modeName() {
        switch (RunLoop::main().currentMode()) {
            case RunLoopMode::Default: return "default";
            case RunLoopMode::EventTracking: return "tracking";
            case RunLoopMode::Modal: return "modal";
            default: return "?";
        }
    }

    // `first` in order, then the default-mode timer and descriptor, in either order, in Default.
    void expectDefaultWorkAfter(const Log& first) {
        // Must be fatal, because the iterator arithmetic below needs that many entries: with two
        // lines in `first`, the log must hold exactly four.
        ASSERT_EQ(log.size(), first.size() + 2);
        EXPECT_EQ(Log(log.begin(), log.begin() + first.size()), first);
        Log rest(log.begin() + first.size(), log.end());
        // The timer and the descriptor may report in either order. Sorted, "default..." comes
        // before "descriptor..." because f precedes s.
        std::sort(rest.begin(), rest.end());
        EXPECT_EQ(rest, (Log{"default timer in default", "descriptor in default"}));
    }

    std::unique_ptr<QtUI> qt;
    Log log;
};

TEST_F(QtRunLoopDriverTest, AnOpenMenuFiresCommonTimersAndHoldsDefaultWorkUntilItCloses) {
    auto item = StatusBar::system().statusItem(StatusItem::variableLength);
    item->button()->setTitle("Duck");
    auto menu = Menu::make();
    menu->addItem(MenuItem::make("Quit Tovrel", [](MenuItem&) {}, "q"));
    item->setMenu(menu);

    Timer opener, common, deflt;
    Pipe pipe;
    int commonFires = 0;
    // The third firing comes at about 0.09 s, long after the default timer is due and the pipe is
    // readable. Had either run while the menu was open, its line would precede this one and the
    // comparison would fail.
    common.schedule(0.03, [&] {
        if (++commonFires == 3) {
            log.push_back("common x3 in " + modeName());
            menu->cancelTracking();
        }
    }, RunLoopMode::Common, 0.03);
    // The menu is opened from inside a handler, so its loop is nested in a dispatch of the main
    // one. Both default-mode sources are set up before the click, which makes them ready while the
    // menu is tracking.
    opener.schedule(0, [&] {
        deflt.schedule(0.01, [&] { log.push_back("default timer in " + modeName()); }, RunLoopMode::Default);
        pipe.watch(log, [] { return RunLoop::main().currentMode(); });
        item->button()->performClick();  // runs the menu until the common timer closes it
        log.push_back("menu closed");
    });
    ASSERT_TRUE(spin([&] { return log.size() >= 4; }));
    expectDefaultWorkAfter(Log{"common x3 in tracking", "menu closed"});
}

TEST_F(QtRunLoopDriverTest, AnAlertOpenedFromATimerHandlerStillFiresTimers) {
    Timer opener, common, deflt;
    Pipe pipe;
    int commonFires = 0;
    common.schedule(0.03, [&] {
        if (++commonFires == 3 && AlertDialog::current()) {
            log.push_back("common x3 in " + modeName());
            // "button1" is the second button added, "Later", so the click makes runModal() return
            // alertSecondButtonReturn.
            AlertDialog::current()->findChild<QPushButton*>("button1")->click();
        }
    }, RunLoopMode::Common, 0.03);
    opener.schedule(0.01, [&] {
        deflt.schedule(0.01, [&] { log.push_back("default timer in " + modeName()); }, RunLoopMode::Default);
        pipe.watch(log, [] { return RunLoop::main().currentMode(); });
        Alert a;
        a.setMessageText("Don't Die");
        a.addButton("Got it");
        a.addButton("Later");
        log.push_back(a.runModal() == alertSecondButtonReturn ? "answered Later" : "answered other");
    });
    ASSERT_TRUE(spin([&] { return log.size() >= 4; }));
    expectDefaultWorkAfter(Log{"common x3 in modal", "answered Later"});
}

TEST_F(QtRunLoopDriverTest, APostFromAnotherThreadWakesTheLoop) {
    std::atomic<bool> ran{false};
    std::thread poster([&] { platform::MainQueue::async([&] { ran = true; }); });
    // Joining first means the work is already queued before Qt's loop starts, so it must be picked
    // up on entry.
    poster.join();
    ASSERT_TRUE(spin([&] { return ran.load(); }));
    // Ties the work to the driver, which must have dispatched at least once.
    EXPECT_GE(qt->driver()->dispatchCount(), 1u);
}

TEST_F(QtRunLoopDriverTest, ClosingTheLastWindowDoesNotQuit) {
    auto window = std::make_unique<QWidget>();
    window->show();
    bool stillRunning = false;
    QTimer::singleShot(10, [&] { window->close(); });
    // If closing the window at 10 ms ended exec(), this shot at 150 ms would not have run and the
    // flag would still be false.
    QTimer::singleShot(150, [&] {
        stillRunning = true;
        QApplication::quit();
    });
    QApplication::exec();
    EXPECT_TRUE(stillRunning);
}

TEST_F(QtRunLoopDriverTest, ModesLeftOutOfOrderDoNotStrandDefaultWork) {
    Timer deflt;
    bool fired = false;
    deflt.schedule(0.02, [&] { fired = true; }, RunLoopMode::Default);
    auto& loop = RunLoop::main();
    const auto menuToken = loop.enterMode(RunLoopMode::EventTracking);
    const auto alertToken = loop.enterMode(RunLoopMode::Modal);
    // Leaves the outer mode while the inner one is still held. The repeated call with the same
    // token must change nothing, and in particular must not end Modal.
    loop.leaveMode(menuToken);
    loop.leaveMode(menuToken);
    // The timer is due at 20 ms but Modal is held until 60 ms, so default work has to be picked up
    // again once the last mode is left.
    QTimer::singleShot(60, [&] { loop.leaveMode(alertToken); });
    ASSERT_TRUE(spin([&] { return fired; }));
    EXPECT_EQ(loop.currentMode(), RunLoopMode::Default);
}

TEST_F(QtRunLoopDriverTest, ADueTimerStartsTheQtTimerOnceNotAtEveryPass) {
    Timer far;
    // Due far beyond the 100 ms the test lasts, so it never fires and matters only as a deadline
    // to arm for.
    far.schedule(30, [] {}, RunLoopMode::Common);
    const auto arms = qt->driver()->armCount();
    bool done = false;
    QTimer::singleShot(100, [&] { done = true; });
    ASSERT_TRUE(spin([&] { return done; }));  // many passes of Qt's loop, each about to block
    // Polling every 5 ms wakes the loop about 20 times in 100 ms, so arming at every pass would
    // far exceed one. One is allowed because the first arming may come only when the loop runs.
    EXPECT_LE(qt->driver()->armCount() - arms, 1u);
}

TEST(QtRunLoopDriverRules, RefusesAVirtualClock) {
    uitest::qtApp();
    // The scope has to be alive when the driver is constructed, as the constructor is what throws.
    platform::VirtualClockScope clock;
    EXPECT_THROW(QtRunLoopDriver driver(RunLoop::main()), std::logic_error);
}

using QtRunLoopDriverDeathTest = QtRunLoopDriverTest;

TEST(QtRunLoopDriverDeathTest, RefusesWhenTheSignalsWereNotBlockedFirst) {
    // This style re-executes the test binary for the child, so the body starts without any state
    // left by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
            int argc = 1;
            char name[] = "t";
            char* argv[] = {name, nullptr};
            QCoreApplication app(argc, argv);  // no signals blocked in this fresh process
            try {
                QtRunLoopDriver driver(RunLoop::main());
            } catch (const std::logic_error& e) {
                // The parent matches its pattern against stderr, so the exception's text is
                // printed there. Exit code 3 marks the refusal, and 0 below means the driver was
                // accepted.
                std::fprintf(stderr, "%s\n", e.what());
                std::_Exit(3);
            }
            std::_Exit(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(3), "blockApplicationSignals");
}

TEST(QtRunLoopDriverDeathTest, AThrowingHandlerStopsTheProcessDeliberately) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
            uitest::qtApp();
            QtRunLoopDriver driver(RunLoop::main());
            Timer boom;
            boom.schedule(0, [] { throw std::runtime_error("boom"); });
            QApplication::exec();
    };
    // Any abnormal end would satisfy EXPECT_DEATH, so the message is what proves the stop was the
    // deliberate one.
    EXPECT_DEATH(body(), "a handler on the main run loop threw: boom; stopping");
}

struct QuittingDelegate : ApplicationDelegate {
    // Printed to stderr so that the parent process can see that the cleanup took place.
    void applicationWillTerminate() override { std::fprintf(stderr, "cleanup ran\n"); }
};

TEST(QtRunLoopDriverDeathTest, TerminateInsideAnAlertEndsAfterCleanupWithoutReturningToTheOpener) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
            uitest::qtApp();
            QtUI qt;
            QuittingDelegate delegate;
            Application::shared().setDelegate(&delegate);
            Timer opener, quitter;
            opener.schedule(0, [&] {
                // Due 0.05 s after the opener starts, by which time runModal() is running its
                // nested loop, so terminate() is called from within the alert.
                quitter.schedule(0.05, [] { Application::shared().terminate(); });
                Alert a;
                a.setMessageText("Quit?");
                a.runModal();
                std::_Exit(9);  // the opener resumed: terminate unwound into it
            });
            Application::shared().run();
            std::_Exit(7);  // run() returned
    };
    // The exit code tells the outcomes apart: 9 if the alert returned to the opener, 7 if run()
    // returned, 0 if terminate() ended the process itself. The pattern adds that the delegate was
    // called first.
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "cleanup ran");
}

}  // namespace
