// End to end on the simulated Mac, across the privilege boundary: the application's side runs as an
// unprivileged user, in a process of this executable, which carries the application's code identity;
// the simulated launchd runs as root and starts the real daemon on its real socket as root with a
// clean environment; the stand-in pmset works for root only; and the sleep oracle answers from the
// flag it set. Also the service manager's statuses and errors, launchd's KeepAlive, and a quit that
// exits right after its "disable".

#include "engine/HelperProtocol.h"
#include "engine/SleepStack.h"
#include "engine/TovrelHelper.h"
#include "platform/CodeIdentityRecord.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/ToolPaths.h"
#include "sim/HelperState.h"
#include "sim/Launchd.h"
#include "sim/Machine.h"
#include "sim/SimulatedMac.h"
#include "tests/common/SimLaunchd.h"
#include "tests/common/TestEnv.h"
#include "tests/helper/support/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// This test binary poses as the application, so that its unprivileged children pass the daemon's
// peer check for what they are: the application.
TOVREL_CODE_IDENTITY("app.gettovrel", TOVREL_TEAM_ID);

namespace {

using Status = platform::AppService::Status;

platform::Json simmacStatus() {
    auto r = platform::runToCompletion(
        {.path = testenv::binPath("simmac"), .args = {"status"}, .out = platform::Output::Pipe});
    auto json = platform::parseJson(r.out);
    return json ? *json : platform::Json::object();
}

int simmac(std::vector<std::string> args) {
    return platform::runToCompletion({.path = testenv::binPath("simmac"), .args = std::move(args)}).status;
}

const char* statusText(Status s) {
    switch (s) {
        case Status::notRegistered: return "notRegistered";
        case Status::enabled: return "enabled";
        case Status::requiresApproval: return "requiresApproval";
        case Status::notFound: return "notFound";
    }
    return "?";
}

std::string liveText(std::optional<bool> v) { return v ? (*v ? "off" : "on") : "unknown"; }

// The application's commands are followed on its run loop: it runs while the test waits for their
// effect on the system.
bool runLoopUntil(const std::function<bool()>& done) { return platform::RunLoop::main().runUntil(done, 10); }

// The process's status line "Uid:" (real, effective, saved, file system) and its environment.
std::string uidLine(pid_t pid) {
    const auto status = platform::Files::read("/proc/" + std::to_string(pid) + "/status");
    if (!status) return "";
    const auto at = status->find("Uid:");
    return at == std::string::npos ? "" : status->substr(at, status->find('\n', at) - at);
}

std::vector<std::string> environmentOf(pid_t pid) {
    std::vector<std::string> env;
    const auto text = platform::Files::read("/proc/" + std::to_string(pid) + "/environ");
    for (size_t start = 0; text && start < text->size();) {
        const size_t end = text->find('\0', start);
        env.push_back(text->substr(start, end - start));
        start = end == std::string::npos ? text->size() : end + 1;
    }
    std::sort(env.begin(), env.end());
    return env;
}

pid_t daemonPid() { return static_cast<pid_t>(sim::Launchd::daemonPid(sim::Machine::read())); }
bool daemonRunning() { return sim::Launchd::daemonRunning(sim::Machine::read()); }

class HelperEndToEndAsRoot : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim::installSimulatedMac(); }

    void SetUp() override {
        TOVREL_NEEDS_ROOT("the simulated launchd runs the helper daemon as root");
        TOVREL_NEEDS_INSTALLED_APPLICATION("/proc/self/exe");
        home.openTo(testenv::nobodyUid, testenv::nobodyGid);
        launchd = std::make_unique<testenv::SimLaunchd>();
    }
    void TearDown() override {
        application.reset();
        launchd.reset();
        if (!buildBin.empty()) ::setenv("TOVREL_BIN_DIR", buildBin.c_str(), 1);
    }

    // `body` as the application: an unprivileged process that uses the one client instance.
    static std::string asApp(const std::function<std::string(TovrelHelper&)>& body) {
        return testenv::asUnprivilegedUser([&] { return body(TovrelHelper::shared()); });
    }

    static bool daemonServing() { return testenv::SimLaunchd::waitUntilDaemonServes(); }
    // Approved and registered, the daemon serving.
    static void install() {
        ASSERT_EQ(simmac({"approve-helper"}), 0);
        ASSERT_EQ(asApp([](TovrelHelper& h) {
                      h.registerHelper();
                      return std::string(statusText(h.status()));
                  }),
                  "enabled");
        ASSERT_TRUE(daemonServing());
    }
    // The same, and sleep switched off through it by an application that goes on running.
    void installAndEnable() {
        ASSERT_NO_FATAL_FAILURE(install());
        ASSERT_EQ(enableAsRunningApp(), "off");
    }
    // "enable" returns at once and is followed on the run loop, so the application stays until it is
    // carried out, as the running application does: the daemon judges a peer by its running process.
    static std::string enableThenWait(TovrelHelper& h) {
        h.enable();
        if (!runLoopUntil([] { return helpertest::sleepDisabled(); })) return std::string("not carried out");
        return liveText(h.sleepDisabledLiveState(true));
    }
    static std::string enableAsApp() { return asApp(enableThenWait); }
    // The same from an application that goes on running (until the test ends): the daemon keeps
    // sleep off only for as long as the application that asked for it lives.
    std::string enableAsRunningApp() {
        application = std::make_unique<helpertest::LiveApplication>([] { return enableThenWait(TovrelHelper::shared()); });
        return application->answer();
    }

    // launchd started anew on an application package of the case's own, in `package`: the build's
    // `tools` linked into it, the build's property list as `editPlist` leaves it, and `helper`, when
    // given, as the text of its daemon's program. TOVREL_BIN_DIR names the package until the case ends.
    void launchdOnPackage(const testenv::TempDir& package, const std::vector<std::string>& tools,
                          const std::function<void(std::string&)>& editPlist, const std::string& helper = "") {
        launchd.reset();
        buildBin = platform::ToolPaths::binDir();
        ASSERT_EQ(::chmod(package.path().c_str(), 0755), 0);
        for (const auto& tool : tools)
            ASSERT_EQ(::symlink((buildBin + "/" + tool).c_str(), package.file(tool).c_str()), 0) << tool;
        if (!helper.empty()) platform::Files::writeAtomically(package.file("app.gettovrel.helper"), helper, 0755);
        platform::Files::createDirectories(package.file("Resources"), 0755);
        const std::string plistPath = "Resources/" + std::string(sim::HelperState::plistName);
        std::string plist = *platform::Files::read(buildBin + "/" + plistPath);
        ASSERT_NO_FATAL_FAILURE(editPlist(plist));
        platform::Files::writeAtomically(package.file(plistPath), plist, 0644);
        ::setenv("TOVREL_BIN_DIR", package.path().c_str(), 1);
        launchd = std::make_unique<testenv::SimLaunchd>();
    }

    testenv::TempHome home;
    std::unique_ptr<testenv::SimLaunchd> launchd;
    std::unique_ptr<helpertest::LiveApplication> application;
    std::string buildBin;  // what TOVREL_BIN_DIR named before launchdOnPackage
};

TEST_F(HelperEndToEndAsRoot, RegisterApproveEnableThenDisableAndUninstall) {
    // The first registration of an unapproved daemon is kept but refused by the service manager, as
    // on a Mac: it awaits approval, which is no failure; a second one changes nothing.
    EXPECT_EQ(asApp([](TovrelHelper& h) {
                  std::string out = statusText(h.status());
                  for (int attempt = 0; attempt < 2; ++attempt) {
                      try {
                          out += h.registerHelper() == TovrelHelper::Registration::awaitingApproval
                                     ? ", awaiting approval"
                                     : ", registered";
                      } catch (const platform::ServiceError& e) {
                          out += std::string(", threw \"") + e.what() + "\"";
                      }
                      out += std::string(" (") + statusText(h.status()) + ")";
                  }
                  h.openLoginItemsPane();
                  return out;
              }),
              "notRegistered, awaiting approval (requiresApproval), awaiting approval (requiresApproval)");
    EXPECT_EQ(sim::readInt(sim::Machine::read(), "helper", "loginItemsPageOpened", 0), 1);
    auto status = simmacStatus();
    EXPECT_EQ(status["helper"], "requiresApproval");
    EXPECT_EQ(status["helperRunning"], false);

    ASSERT_EQ(simmac({"approve-helper"}), 0);
    ASSERT_TRUE(testenv::waitFor([] { return simmacStatus()["helperRunning"] == true; }));
    ASSERT_TRUE(daemonServing());
    // launchd's job: root, whoever registered it, and nothing of anyone's environment but where the
    // simulated Mac is.
    const pid_t daemon = daemonPid();
    EXPECT_EQ(uidLine(daemon), "Uid:\t0\t0\t0\t0");
    auto expectedEnv = sim::Launchd::jobEnvironment();
    std::sort(expectedEnv.begin(), expectedEnv.end());
    EXPECT_EQ(environmentOf(daemon), expectedEnv);

    ASSERT_EQ(simmac({"lid", "closed"}), 0);
    ASSERT_EQ(simmac({"power", "battery"}), 0);
    EXPECT_EQ(simmacStatus()["wouldSleep"], true);

    // The daemon holds sleep off for the application until its own "disable".
    EXPECT_EQ(asApp([](TovrelHelper& h) {
                  std::string out = enableThenWait(h);
                  out += simmacStatus()["wouldSleep"] == false ? ", kept awake" : ", would sleep";
                  h.disable();
                  if (!runLoopUntil([] { return !helpertest::sleepDisabled(); })) return out + ", not carried out";
                  out += ", " + liveText(h.sleepDisabledLiveState(true));
                  return out + (simmacStatus()["wouldSleep"] == true ? ", would sleep" : ", kept awake");
              }),
              "off, kept awake, on, would sleep")
        << "closed lid on battery, kept awake by the helper";

    EXPECT_EQ(asApp([](TovrelHelper& h) {
                  h.enable();
                  if (!runLoopUntil([] { return helpertest::sleepDisabled(); })) return std::string("not carried out");
                  h.prepareForUnregister();
                  const std::string live = liveText(h.sleepDisabledLiveState(true));
                  h.unregister();
                  return live + ", " + statusText(h.status());
              }),
              "on, notRegistered");
    EXPECT_FALSE(helpertest::sleepDisabled());
    EXPECT_EQ(simmacStatus()["helperRunning"], false) << "launchd stopped the daemon before unregister returned";
}

// A Mac has one /var/run, and each simulated Mac its own: two Macs side by side, each with its launchd
// and its daemon, each application served by its own Mac's daemon and switching sleep on that Mac
// alone; an application on a Mac whose daemon does not run finds none there ("Helper not running")
// while the other Mac's daemon serves. What root made in a Mac's folder is the Mac's user's to remove.
TEST_F(HelperEndToEndAsRoot, EachSimulatedMacIsServedByADaemonOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(install());
    const std::string first = home.simRoot();
    const std::string second = home.dir() + "/second-mac";
    platform::Files::createDirectories(second, 0755);
    ASSERT_EQ(::chown(second.c_str(), testenv::nobodyUid, testenv::nobodyGid), 0);
    const auto sleepOff = [](const std::string& machine) {
        const testenv::MachineScope on(machine);
        return helpertest::sleepDisabled();
    };
    // What became of an "enable" of an application that registered the helper.
    const auto enableShows = [](TovrelHelper& h) {
        h.registerHelper();
        h.enable();
        if (!runLoopUntil([&] { return !h.awaitingAnswer(); })) return std::string("no end");
        switch (h.answering()) {
            case TovrelHelper::Answering::answered: return std::string("answered");
            case TovrelHelper::Answering::absent: return std::string("absent");
            default: return std::string("neither answered nor absent");
        }
    };

    {
        // Approved, and registered by its application, but no launchd runs on the second Mac yet.
        const testenv::MachineScope on(second);
        sim::Machine::update([](sim::Json& state) { sim::HelperState::setFlag(state, "approved", true); });
        EXPECT_EQ(asApp(enableShows), "absent") << "the first Mac's daemon answered the second Mac's application";
    }
    EXPECT_FALSE(sleepOff(first));
    EXPECT_FALSE(sleepOff(second));

    std::unique_ptr<testenv::SimLaunchd> secondLaunchd;
    std::unique_ptr<helpertest::LiveApplication> secondApplication;
    {
        const testenv::MachineScope on(second);
        secondLaunchd = std::make_unique<testenv::SimLaunchd>();
        ASSERT_TRUE(daemonServing());
        secondApplication = std::make_unique<helpertest::LiveApplication>([&] { return enableShows(TovrelHelper::shared()); });
        EXPECT_EQ(secondApplication->answer(), "answered");
    }
    EXPECT_TRUE(sleepOff(second));
    EXPECT_FALSE(sleepOff(first)) << "the second Mac's daemon switched the first Mac's sleep";
    ASSERT_TRUE(daemonServing()) << "the first Mac's daemon lost its socket to the second's";

    ASSERT_EQ(enableAsRunningApp(), "off");
    EXPECT_TRUE(sleepOff(first));
    EXPECT_TRUE(sleepOff(second));
    // The second Mac's application ends: its daemon lets go on its Mac only.
    secondApplication->kill();
    EXPECT_TRUE(testenv::waitFor([&] { return !sleepOff(second); }));
    EXPECT_TRUE(sleepOff(first));

    // The daemons' /var/run and launchd's /var/log, made by root, are the Mac's user's: the user
    // removes the Mac's folder with all that root left in it.
    for (const std::string& machine : {first, second}) {
        for (const char* folder : {"/var", "/var/run", "/var/log"}) {
            struct stat st {};
            ASSERT_EQ(::lstat((machine + folder).c_str(), &st), 0) << machine + folder;
            EXPECT_EQ(st.st_uid, testenv::nobodyUid) << machine + folder;
        }
    }
    secondLaunchd.reset();
    EXPECT_EQ(testenv::asUnprivilegedUser([&] {
                  for (const auto& name : platform::Files::list(second, true))
                      platform::Files::removeItemQuietly(second + "/" + name);
                  std::string left;
                  for (const auto& name : platform::Files::list(second, true)) left += " " + name;
                  return left.empty() ? std::string("removed") : "left:" + left;
              }),
              "removed");
}

// `simmac launchd start` gives a Mac its launchd, which runs the daemon once the helper is registered
// and approved; `simmac launchd stop` ends the launchd of its own Mac and that Mac's daemon with it,
// nothing of another Mac's. Only root does either.
TEST_F(HelperEndToEndAsRoot, ALaunchdStopEndsTheLaunchdOfItsOwnMacAlone) {
    ASSERT_NO_FATAL_FAILURE(install());
    const pid_t firstDaemon = daemonPid();
    const std::string second = home.dir() + "/second-mac";
    platform::Files::createDirectories(second, 0755);
    ASSERT_EQ(::chown(second.c_str(), testenv::nobodyUid, testenv::nobodyGid), 0);
    const testenv::MachineScope on(second);
    sim::Machine::update([](sim::Json& state) {
        sim::HelperState::setFlag(state, "approved", true);
        sim::HelperState::setFlag(state, "registered", true);
    });
    const auto asUser = [](std::vector<std::string> args) {
        return testenv::asUnprivilegedUser([&] { return std::to_string(simmac(args)); });
    };

    EXPECT_EQ(asUser({"launchd", "start"}), "1") << "an ordinary user started launchd";
    EXPECT_FALSE(sim::Launchd::launchdRunning(sim::Machine::read()));
    ASSERT_EQ(simmac({"launchd", "start"}), 0);
    ASSERT_TRUE(daemonServing());
    const pid_t secondLaunchd = static_cast<pid_t>(sim::Launchd::launchdPid(sim::Machine::read()));
    const pid_t secondDaemon = daemonPid();

    EXPECT_EQ(asUser({"launchd", "stop"}), "1") << "an ordinary user stopped launchd";
    EXPECT_TRUE(sim::Launchd::launchdRunning(sim::Machine::read()));
    EXPECT_EQ(simmac({"launchd", "stop"}), 0);
    EXPECT_TRUE(testenv::waitForProcessEnd(secondLaunchd, 0)) << "stop returned before launchd ended";
    EXPECT_TRUE(testenv::waitForProcessEnd(secondDaemon, 0)) << "the daemon outlived its launchd";
    EXPECT_EQ(simmac({"launchd", "stop"}), 0) << "nothing to stop is no failure";

    const testenv::MachineScope first(home.simRoot());
    EXPECT_TRUE(sim::Launchd::launchdRunning(sim::Machine::read())) << "another Mac's launchd was stopped";
    EXPECT_EQ(daemonPid(), firstDaemon);
    EXPECT_TRUE(daemonServing());
}

// A Mac whose folder is removed (its user's `rm -rf build`) has nothing left to run: its launchd ends,
// and its daemon with it, though the daemon's log and its socket are open in that folder.
TEST_F(HelperEndToEndAsRoot, RemovingTheMacsFolderEndsItsLaunchdAndItsDaemon) {
    ASSERT_NO_FATAL_FAILURE(install());
    const pid_t daemon = daemonPid();
    platform::Files::removeItem(home.simRoot());
    EXPECT_TRUE(testenv::waitForProcessEnd(launchd->pid(), 10)) << "launchd outlived its Mac";
    EXPECT_TRUE(testenv::waitForProcessEnd(daemon, 10)) << "the daemon outlived its Mac";
}

// The quit path's "disable" comes from a process that exits right after. The daemon judges a peer by
// its running process, so it must still be there when the daemon gets to it: here the daemon is busy
// with another connection when the "disable" arrives.
TEST_F(HelperEndToEndAsRoot, AQuitThatExitsRightAfterItsDisableStillSwitchesSleepBackOn) {
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_EQ(asApp([](TovrelHelper& h) {
                  if (enableThenWait(h) != "off") return std::string("not enabled");
                  // Greeted and then silent: the daemon waits on it for a while.
                  const int busy = helpertest::connectRaw(testenv::daemonSocket());
                  if (busy < 0) return std::string("no connection");
                  SleepStack stack;
                  stack.shutdown(/*awaitHelper=*/true);
                  ::close(busy);
                  return std::string(helpertest::sleepDisabled() ? "quit, sleep still off" : "quit");
              }),
              "quit")
        << "the quitting application's disable was dropped";
}

TEST_F(HelperEndToEndAsRoot, ADaemonThatDiesIsRestartedByLaunchdAndSwitchesSleepBackOnBeforeItServes) {
    ASSERT_NO_FATAL_FAILURE(installAndEnable());
    const pid_t first = daemonPid();

    // The daemon dies (sleep stays off); launchd starts it again by itself: no one registers.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(testenv::waitFor([&] { return daemonRunning() && daemonPid() != first; }));
    ASSERT_TRUE(daemonServing());
    EXPECT_FALSE(helpertest::sleepDisabled()) << "already on when its socket first accepted";
    EXPECT_EQ(enableAsApp(), "off");
}

// A property list without KeepAlive: a job that died stays down, registering again changes nothing,
// and only a new load (the approval withdrawn and given again) starts it.
TEST_F(HelperEndToEndAsRoot, WithoutKeepAliveADeadDaemonStaysDownUntilItIsLoadedAgain) {
    // An application package like the build's, whose property list lacks KeepAlive.
    testenv::TempDir package;
    ASSERT_NO_FATAL_FAILURE(launchdOnPackage(package, {"app.gettovrel.helper", "launchd", "simmac", "pmset", "ioreg"},
                                             [](std::string& plist) {
                                                 const std::string keepAlive = "\t<key>KeepAlive</key>\n\t<true/>\n";
                                                 ASSERT_NE(plist.find(keepAlive), std::string::npos);
                                                 plist.erase(plist.find(keepAlive), keepAlive.size());
                                             }));

    ASSERT_NO_FATAL_FAILURE(installAndEnable());
    const pid_t first = daemonPid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(testenv::waitFor([] {
        const auto daemon = sim::Machine::read()["helper"]["daemon"];
        return daemon.value("lastExit", "") == "killed by signal 9";
    })) << "launchd saw the job end";
    EXPECT_FALSE(daemonRunning());
    EXPECT_EQ(asApp([](TovrelHelper& h) {
                  h.registerHelper();
                  return std::string(statusText(h.status()));
              }),
              "enabled");
    EXPECT_FALSE(daemonRunning()) << "registering an enabled service changes nothing";
    EXPECT_EQ(daemonPid(), first);

    // Withdrawn and approved again in one change, so launchd never sees the state in between: it
    // is still a new load, which starts the job.
    sim::Machine::update([](sim::Json& state) {
        sim::HelperState::setFlag(state, "approved", false);
        sim::HelperState::setFlag(state, "approved", true);
    });
    EXPECT_TRUE(testenv::waitFor([&] { return daemonRunning() && daemonPid() != first; }));
    launchd.reset();
}

// What a job started ends with the job, as launchd ends a job's process group: a job that was
// killed, and one that launchd stopped as its approval went, each leave nothing of theirs running.
// The job here is a script in place of the daemon that starts a child and waits for it.
TEST_F(HelperEndToEndAsRoot, WhatAJobStartedEndsWithTheJob) {
    testenv::TempDir package;
    ASSERT_NO_FATAL_FAILURE(launchdOnPackage(package, {"launchd", "simmac"}, [](std::string&) {},
                                             "#!/bin/sh\nsleep 600 &\necho $! > \"$SIMMAC_ROOT/child-of-$$\"\nwait\n"));
    sim::Machine::update([](sim::Json& state) {
        sim::HelperState::setFlag(state, "registered", true);
        sim::HelperState::setFlag(state, "approved", true);
    });

    const struct {
        const char* how;
        std::function<void(pid_t)> end;
    } cases[] = {
        {"killed", [](pid_t job) { ::kill(job, SIGKILL); }},
        {"stopped as its approval goes", [](pid_t) { simmac({"approve-helper", "no"}); }},
    };
    pid_t previous = -1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::string childFile;
        ASSERT_TRUE(testenv::waitFor([&] {
            const pid_t job = daemonPid();
            childFile = sim::Machine::root() + "/child-of-" + std::to_string(job);
            return job > 0 && job != previous && daemonRunning() && !platform::Files::read(childFile).value_or("").empty();
        }, 30)) << "the job started its child";
        previous = daemonPid();
        const pid_t child = static_cast<pid_t>(std::stol(*platform::Files::read(childFile)));
        const testenv::KilledAtScopeEnd leftBehind{child};
        c.end(previous);
        EXPECT_TRUE(testenv::waitForProcessEnd(child, 20)) << "the job's child outlived it";
    }
}

TEST_F(HelperEndToEndAsRoot, ADaemonWhosePmsetFailsCannotBeUninstalled) {
    ASSERT_NO_FATAL_FAILURE(install());

    // The application that switched sleep off tries to uninstall. The daemon still answers "ok";
    // only the system's flag tells.
    EXPECT_EQ(asApp([](TovrelHelper& h) {
                  std::string out = enableThenWait(h);
                  if (simmac({"pmset", "fail"}) != 0) return out + ", no simmac";
                  out += h.disableAndWait() ? ", ok" : ", no answer";
                  const auto prepare = [&] {
                      try {
                          h.prepareForUnregister();
                          out += ", prepared";
                      } catch (const TovrelHelper::UnregisterPreparationError& e) {
                          out += e.kind() == TovrelHelper::UnregisterPreparationError::sleepStillDisabled
                                     ? ", still disabled"
                                     : ", unconfirmed";
                      }
                  };
                  prepare();
                  if (simmac({"pmset", "ok"}) != 0) return out + ", no simmac";
                  prepare();
                  return out;
              }),
              "off, ok, still disabled, prepared");
    EXPECT_FALSE(helpertest::sleepDisabled());
}

TEST_F(HelperEndToEndAsRoot, TheServiceManagerReportsMissingJobsAndItsErrors) {
    ASSERT_EQ(simmac({"helper-error", "register", "Registration was refused."}), 0);
    EXPECT_EQ(asApp([](TovrelHelper& h) {
                  try {
                      h.registerHelper();
                      return std::string("registered");
                  } catch (const platform::ServiceError& e) {
                      return std::string(e.what()) + " (" + statusText(h.status()) + ")";
                  }
              }),
              "Registration was refused. (notRegistered)");
    ASSERT_EQ(simmac({"helper-error", "clear"}), 0);
    EXPECT_EQ(asApp([](TovrelHelper& h) {
                  try {
                      h.unregister();
                      return std::string("unregistered");
                  } catch (const platform::ServiceError&) {
                      return std::string("nothing to unregister");
                  }
              }),
              "nothing to unregister");
    EXPECT_EQ(simmac({"approve-helper", "maybe"}), 2);

    // An application package without the daemon's property list: the job is not found.
    testenv::TempDir emptyBin;
    ::chmod(emptyBin.path().c_str(), 0755);
    EXPECT_EQ(asApp([&](TovrelHelper& h) {
                  ::setenv("TOVREL_BIN_DIR", emptyBin.path().c_str(), 1);
                  std::string out = statusText(h.status());
                  try {
                      h.registerHelper();
                  } catch (const platform::ServiceError&) {
                      out += ", refused";
                  }
                  return out;
              }),
              "notFound, refused");
}

// The daemon's line when it cannot listen goes where its property list's StandardErrorPath says, as
// launchd puts a job's standard error; launchd starts it again (KeepAlive), and each start adds why it
// ends. What stands in the way on its Mac, whose folder is its user's: a folder where its socket goes,
// which it cannot remove, so it cannot bind; or a link the user put in place of its /var/run or /var,
// which the daemon does not follow, so it neither makes nor binds anything where the link leads.
TEST(LaunchdJobAsRoot, ADaemonThatCannotListenSaysWhyInTheLogItsPropertyListNames) {
    TOVREL_NEEDS_ROOT("the simulated launchd runs the helper daemon as root");
    struct Case {
        const char* name;
        std::function<void(const std::string& machine, const std::string& elsewhere)> plant;
        const char* why;
    };
    const Case cases[] = {
        {"a folder at the socket's name",
         [](const std::string& machine, const std::string&) {
             platform::Files::createDirectories(machine + "/var/run/app.gettovrel.helper.sock", 0700);
         },
         "bind() failed: Address already in use"},
        {"/var/run a link",
         [](const std::string& machine, const std::string& elsewhere) {
             platform::Files::createDirectories(machine + "/var", 0755);
             ASSERT_EQ(::symlink(elsewhere.c_str(), (machine + "/var/run").c_str()), 0);
         },
         "open() failed: Not a directory"},
        {"/var a link",
         [](const std::string& machine, const std::string& elsewhere) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), (machine + "/var").c_str()), 0);
         },
         "open() failed: Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::TempHome home;
        const std::string socket = testenv::daemonSocket();
        EXPECT_EQ(socket, home.simRoot() + "/var/run/app.gettovrel.helper.sock");
        const std::string elsewhere = home.dir() + "/elsewhere";
        platform::Files::createDirectories(elsewhere, 0755);
        ASSERT_NO_FATAL_FAILURE(c.plant(home.simRoot(), elsewhere));
        const auto job = sim::Launchd::jobFor(sim::HelperState::plistName);
        ASSERT_TRUE(job);
        const std::string log = sim::Launchd::onMachine(job->standardErrorPath);
        EXPECT_EQ(log, home.simRoot() + "/var/log/app.gettovrel.helper.log");
        // The log's own folder is in the daemon's /var: where that is a link, no log is written
        // either; that the daemon ended shows in launchd starting it again.
        const bool logged = std::string(c.name) != "/var a link";

        testenv::SimLaunchd launchd;
        sim::Machine::update([](sim::Json& state) {
            sim::HelperState::setFlag(state, "approved", true);
            sim::HelperState::setFlag(state, "registered", true);
        });
        const std::string line = "[app.gettovrel.helper] cannot listen on " + socket + ": " + c.why + "\n";
        if (logged) {
            EXPECT_TRUE(testenv::waitFor([&] {
                const std::string text = platform::Files::read(log).value_or("");
                return text.size() >= 2 * line.size() && text.substr(0, 2 * line.size()) == line + line;
            })) << platform::Files::read(log).value_or("(no log)");
        } else {
            ASSERT_TRUE(testenv::waitFor([] { return daemonPid() > 0; }));
            const pid_t first = daemonPid();
            EXPECT_TRUE(testenv::waitFor([&] { return daemonPid() > 0 && daemonPid() != first; }))
                << "the daemon that cannot listen was not started again";
            EXPECT_FALSE(platform::Files::exists(log));
        }
        EXPECT_EQ(platform::Files::list(elsewhere, true), std::vector<std::string>{})
            << "made or bound where the link leads";
    }
}

}  // namespace
