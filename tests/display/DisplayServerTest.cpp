// The simulated Mac's display server as the platform's display interfaces and `simmac` show it.

#include "tests/display/support/DisplayFixture.h"

#include "platform/Files.h"
#include "sim/Machine.h"

#include <array>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::DisplayError;
using platform::DisplayID;
namespace DS = sim::DisplayServer;

// Looks at one simulated display server from two sides: `displays` and `virtuals` make the calls a
// program makes through the platform interfaces, while simmac stages lid moves, attachments and
// faults from outside. Most checks act on one side and read the result on the other. Faults and
// shifts are armed first and fire at a later step, so the order of arming and acting is part of
// what a case says. The helpers turn the server's multi-step calls into single ones, and
// mirrorTransaction hands back the error for the case to judge.
class DisplayServerTest : public DisplayFixture {
protected:
    std::vector<DisplayID> list(bool active) {
        std::uint32_t count = 0;
        auto get = active ? &sim::SimDisplays::getActiveDisplayList : &sim::SimDisplays::getOnlineDisplayList;
        // The first call offers no room and asks for the count alone; the second fills a vector of
        // that size.
        EXPECT_EQ((displays.*get)({}, count), DisplayError::success);
        std::vector<DisplayID> ids(count);
        std::uint32_t listed = 0;
        if (count) (displays.*get)(ids, listed);
        // Trims to what the second call reported, so a shorter answer leaves no zero IDs at the
        // end. With no display at all, `listed` stays 0 and the result is empty.
        ids.resize(listed);
        return ids;
    }

    // `extra` holds the optional arguments of the attach command, a size and then a name. The ID
    // comes from the command's output, and std::stoul throws if there is no number in it.
    DisplayID attach(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"displays", "attach"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = simmac(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return static_cast<DisplayID>(std::stoul(r.out));
    }

    // Runs one whole configuration and returns the first error met. platform::kNullDisplay as
    // `master` takes the display out of its mirror set.
    DisplayError mirrorTransaction(DisplayID display, DisplayID master) {
        platform::DisplayConfigRef c = 0;
        DisplayError e = displays.beginConfiguration(c);
        if (e != DisplayError::success) return e;
        e = displays.configureMirrorOfDisplay(c, display, master);
        if (e != DisplayError::success) {
            // After a failed step the configuration is still open and has to be cancelled. A
            // failed completion needs no cancel, because completing closes the configuration
            // either way.
            displays.cancelConfiguration(c);
            return e;
        }
        return displays.completeConfiguration(c, platform::ConfigureOption::forSession);
    }
};

TEST_F(DisplayServerTest, FreshMacHasTheBuiltInPanelWithItsModeTable) {
    EXPECT_EQ(list(false), std::vector<DisplayID>{DS::kBuiltinID});
    EXPECT_EQ(list(true), std::vector<DisplayID>{DS::kBuiltinID});
    EXPECT_TRUE(displays.isBuiltin(DS::kBuiltinID));

    auto all = displays.copyAllDisplayModes(DS::kBuiltinID, true);
    auto plain = displays.copyAllDisplayModes(DS::kBuiltinID, false);
    ASSERT_TRUE(all && plain);
    EXPECT_EQ(all->size(), plain->size() + 2) << "the two duplicate low-resolution modes are listed only when asked";
    // Two separate flags, since the zero refresh rate and the unusable mode need not belong to the
    // same entry. Code that picks a mode meets both kinds in this table.
    bool zeroRate = false, unusable = false;
    for (const auto& m : *all) {
        zeroRate = zeroRate || m.refreshRate == 0.0;
        unusable = unusable || !m.usableForDesktopGUI;
    }
    EXPECT_TRUE(zeroRate && unusable);

    auto current = displays.copyDisplayMode(DS::kBuiltinID);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->width, 1512);
    EXPECT_EQ(current->pixelWidth, 3024);

    // The room bounds the list.
    attach();
    // Two displays are online but there is room for one: the count returned is the number written,
    // 1, and the built-in panel comes first.
    std::array<DisplayID, 1> one{};
    std::uint32_t n = 0;
    displays.getOnlineDisplayList(one, n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(one[0], DS::kBuiltinID);
}

TEST_F(DisplayServerTest, ClosedLidTakesTheBuiltInPanelOfflineAndDissolvesItsMirrorSet) {
    DisplayID ext = attach();
    ASSERT_EQ(mirrorTransaction(ext, DS::kBuiltinID), DisplayError::success);
    EXPECT_EQ(displays.mirrorsDisplay(ext), DS::kBuiltinID);

    setLid(true);
    EXPECT_EQ(list(false), std::vector<DisplayID>{ext});
    EXPECT_EQ(list(true), std::vector<DisplayID>{ext});
    // The external display stays online, but its master is gone, so it must read as mirroring
    // nothing rather than name a display that is offline.
    EXPECT_EQ(displays.mirrorsDisplay(ext), platform::kNullDisplay);
    EXPECT_FALSE(displays.copyDisplayMode(DS::kBuiltinID));
    EXPECT_EQ(sim::DisplayServer::externalDisplayCount(sim::Machine::read()), 1);

    setLid(false);
    // The panel returns to the head of the list although the other display was there all along.
    // The extra parentheses keep the macro from splitting the braces at the comma.
    EXPECT_EQ(list(false), (std::vector<DisplayID>{DS::kBuiltinID, ext}));
}

TEST_F(DisplayServerTest, BuiltInActiveAndOnlineFlagsFromSimmac) {
    // Inactive and offline differ: an inactive panel is still in the online list, an offline one
    // is in neither.
    ASSERT_EQ(simmac({"displays", "builtin", "inactive"}).status, 0);
    EXPECT_EQ(list(false), std::vector<DisplayID>{DS::kBuiltinID});
    EXPECT_TRUE(list(true).empty());
    // Made active again first, so the empty active list below comes from the offline flag and not
    // from the inactive one set earlier.
    ASSERT_EQ(simmac({"displays", "builtin", "active"}).status, 0);
    ASSERT_EQ(simmac({"displays", "builtin", "offline"}).status, 0);
    EXPECT_TRUE(list(false).empty());
    EXPECT_TRUE(list(true).empty());
}

TEST_F(DisplayServerTest, SimmacAttachesListsAndDetachesExternalDisplays) {
    DisplayID a = attach({"2560x1440", "Studio"});
    DisplayID b = attach();
    EXPECT_NE(a, b);
    EXPECT_EQ(displays.localizedName(a), "Studio");
    EXPECT_EQ(displays.copyDisplayMode(a)->width, 2560);
    EXPECT_FALSE(displays.isBuiltin(a));

    auto s = status();
    ASSERT_TRUE(s["displays"].is_array());
    // The built-in panel and the two attached displays, in that order; the indexes below depend on
    // it.
    ASSERT_EQ(s["displays"].size(), 3u);
    EXPECT_EQ(s["displays"][0]["kind"], "builtin");
    EXPECT_EQ(s["displays"][1]["name"], "Studio");
    EXPECT_EQ(s["displays"][1]["mode"]["pixelWidth"], 2560);
    EXPECT_DOUBLE_EQ(s["builtinBrightness"].get<double>(), 0.75);

    auto listed = simmac({"displays"});
    // Compared as parsed JSON, so the two commands must agree on the content but not on the
    // spacing.
    EXPECT_EQ(platform::parseJson(listed.out).value(), s["displays"]);

    EXPECT_EQ(simmac({"displays", "detach", std::to_string(a)}).status, 0);
    EXPECT_EQ(list(false), (std::vector<DisplayID>{DS::kBuiltinID, b}));
    auto missing = simmac({"displays", "detach", std::to_string(a)});
    // A well-formed command that cannot be carried out exits with 1; a malformed one exits with 2
    // and prints the usage, as the next case shows.
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no external display"), std::string::npos);
    EXPECT_EQ(simmac({"displays", "detach", "all"}).status, 0);
    EXPECT_EQ(list(false), std::vector<DisplayID>{DS::kBuiltinID});
}

TEST_F(DisplayServerTest, SimmacRejectsBadArgumentsAndLeavesTheStateAlone) {
    // Besides unknown words and missing or surplus arguments, the list holds values that parse but
    // make no sense: a width of 0 in 0x100, an empty name, a brightness of 1.5. The brightness nan
    // is there because every ordering comparison with it is false, so a check written as "below
    // the minimum or above the maximum" would let it through.
    const std::vector<std::vector<std::string>> cases = {
        {"displays", "attach", "wide"},       {"displays", "attach", "0x100"},
        {"displays", "attach", "10x10", ""},  {"displays", "detach"},
        {"displays", "detach", "x"},          {"displays", "fail", "everything"},
        {"displays", "shift"},                {"displays", "shift", "1x"},
        {"displays", "builtin", "dim"},       {"displays", "brightness", "1.5"},
        {"displays", "brightness", "nan"},     {"displays", "brightness-service"},
        {"displays", "frobnicate"},           {"displays", "list", "more"},
        {"displays", "shift", "1352x878", "now"}, {"displays", "shift", "1352x878", "lid-open", "x"},
        {"displays", "builtin", "closed-lid"},    {"displays", "builtin", "closed-lid", "maybe"},
    };
    // The state of the whole machine, not of the displays alone: a rejected command may leave no
    // trace anywhere.
    const auto before = sim::Machine::read();
    for (const auto& c : cases) {
        auto r = simmac(c);
        std::string shown;
        for (const auto& a : c) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_NE(r.err.find("usage: simmac displays"), std::string::npos) << shown;
    }
    EXPECT_EQ(sim::Machine::read(), before);
    // A shift to a size the panel cannot take is refused, not armed to do nothing.
    EXPECT_EQ(simmac({"displays", "shift", "640x480"}).status, 1);
}

TEST_F(DisplayServerTest, ConfigurationTransactionAppliesAllOrNothing) {
    DisplayID ext = attach();
    // Complete applies, and closes the transaction.
    ASSERT_EQ(mirrorTransaction(ext, DS::kBuiltinID), DisplayError::success);
    EXPECT_EQ(displays.mirrorsDisplay(ext), DS::kBuiltinID);
    EXPECT_EQ(displays.openConfigurationCount(), 0u);
    EXPECT_EQ(displays.lastCompleteOption(), platform::ConfigureOption::forSession);

    // A cancelled transaction changes nothing.
    platform::DisplayConfigRef c = 0;
    ASSERT_EQ(displays.beginConfiguration(c), DisplayError::success);
    // The step is accepted, yet the mirror set still stands after the cancel: a configured change
    // is held back until completion.
    ASSERT_EQ(displays.configureMirrorOfDisplay(c, ext, platform::kNullDisplay), DisplayError::success);
    EXPECT_EQ(displays.openConfigurationCount(), 1u);
    EXPECT_EQ(displays.cancelConfiguration(c), DisplayError::success);
    EXPECT_EQ(displays.mirrorsDisplay(ext), DS::kBuiltinID);
    // Cancelling ended the configuration, so its reference is no longer valid for completing.
    EXPECT_EQ(displays.completeConfiguration(c, platform::ConfigureOption::forSession),
              DisplayError::illegalArgument);

    // A display that went away before completion fails the whole change.
    ASSERT_EQ(displays.beginConfiguration(c), DisplayError::success);
    // Attached after the configuration was begun and still accepted in it: displays are looked up
    // when a step is made, not when the configuration opens.
    DisplayID other = attach();
    // The first change is valid by itself; the second loses its display to the detach below. That
    // `ext` is still mirrored afterwards shows that the valid half was not applied alone.
    ASSERT_EQ(displays.configureMirrorOfDisplay(c, ext, platform::kNullDisplay), DisplayError::success);
    ASSERT_EQ(displays.configureMirrorOfDisplay(c, other, DS::kBuiltinID), DisplayError::success);
    ASSERT_EQ(simmac({"displays", "detach", std::to_string(other)}).status, 0);
    EXPECT_EQ(displays.completeConfiguration(c, platform::ConfigureOption::forSession), DisplayError::cannotComplete);
    EXPECT_EQ(displays.mirrorsDisplay(ext), DS::kBuiltinID);
    EXPECT_EQ(displays.openConfigurationCount(), 0u);

    // Bad arguments.
    ASSERT_EQ(displays.beginConfiguration(c), DisplayError::success);
    EXPECT_EQ(displays.configureMirrorOfDisplay(c, ext, ext), DisplayError::illegalArgument);
    EXPECT_EQ(displays.configureMirrorOfDisplay(c, 999, DS::kBuiltinID), DisplayError::illegalArgument);
    // `c` is the one open configuration, so c + 1 refers to none.
    EXPECT_EQ(displays.configureMirrorOfDisplay(c + 1, ext, DS::kBuiltinID), DisplayError::illegalArgument);
    // Rejected steps do not close the configuration; it has to be cancelled like any other.
    displays.cancelConfiguration(c);
}

TEST_F(DisplayServerTest, ArmedConfigurationFaultsFireOnceAtTheirStep) {
    DisplayID ext = attach();
    for (const std::string step : {"begin", "mirror", "complete"}) {
        ASSERT_EQ(simmac({"displays", "fail", step}).status, 0);
        EXPECT_EQ(mirrorTransaction(ext, DS::kBuiltinID), DisplayError::failure) << step;
        EXPECT_EQ(displays.mirrorsDisplay(ext), platform::kNullDisplay) << step;
        EXPECT_EQ(displays.openConfigurationCount(), 0u) << step;
        // Fired once: the next transaction goes through.
        EXPECT_EQ(mirrorTransaction(ext, DS::kBuiltinID), DisplayError::success) << step;
        // Undoes the mirror just made, so the next round starts from none. Otherwise its check for
        // kNullDisplay after the failure would find this round's mirror.
        EXPECT_EQ(mirrorTransaction(ext, platform::kNullDisplay), DisplayError::success) << step;
    }
}

TEST_F(DisplayServerTest, ArmedResolutionShiftFiresAtTheNextArrangementChange) {
    DisplayID ext = attach();
    ASSERT_EQ(simmac({"displays", "shift", "1352x878"}).status, 0);
    // A mode switch is no change of the arrangement.
    auto modes = displays.copyAllDisplayModes(ext, false);
    // A switch on the external display must leave the armed shift waiting: the panel still reads
    // 1512.
    ASSERT_EQ(displays.setDisplayMode(ext, modes->at(1)), DisplayError::success);
    EXPECT_EQ(displays.copyDisplayMode(DS::kBuiltinID)->width, 1512);

    ASSERT_EQ(mirrorTransaction(ext, DS::kBuiltinID), DisplayError::success);
    auto shifted = displays.copyDisplayMode(DS::kBuiltinID);
    EXPECT_EQ(shifted->width, 1352);
    EXPECT_EQ(shifted->pixelWidth, 2704) << "the usable two-pixel mode, not its low-resolution duplicate";

    // Fired once.
    ASSERT_EQ(displays.setDisplayMode(DS::kBuiltinID, displays.copyAllDisplayModes(DS::kBuiltinID, false)->at(0)),
              DisplayError::success);
    ASSERT_EQ(mirrorTransaction(ext, platform::kNullDisplay), DisplayError::success);
    EXPECT_EQ(displays.copyDisplayMode(DS::kBuiltinID)->width, 1512);

    // The appearance of a virtual display is a cue as well.
    ASSERT_EQ(simmac({"displays", "shift", "1800x1169"}).status, 0);
    // Creating the display is enough to fire the shift; no settings are applied and no
    // configuration is run.
    auto vd = virtuals.createDisplay(*virtuals.makeDescriptor());
    ASSERT_TRUE(vd);
    EXPECT_EQ(displays.copyDisplayMode(DS::kBuiltinID)->width, 1800);
}

TEST_F(DisplayServerTest, SetDisplayModeTakesOnlyAModeTheDisplayLists) {
    auto modes = displays.copyAllDisplayModes(DS::kBuiltinID, true);
    // A listed mode made one point wider: everything else matches, so the refusal shows that the
    // mode is compared with the list and not merely checked for plausible sizes.
    platform::DisplayMode foreign = modes->at(2);
    foreign.width += 1;
    EXPECT_EQ(displays.setDisplayMode(DS::kBuiltinID, foreign), DisplayError::illegalArgument);
    EXPECT_EQ(displays.setDisplayMode(999, modes->at(0)), DisplayError::illegalArgument);
    // The list was asked for with duplicates, and a mode taken from that full list can be set as
    // well.
    EXPECT_EQ(displays.setDisplayMode(DS::kBuiltinID, modes->back()), DisplayError::success);
    EXPECT_EQ(*displays.copyDisplayMode(DS::kBuiltinID), modes->back());
}

TEST_F(DisplayServerTest, VirtualDisplayLivesAsLongAsItsObjectAndItsProcess) {
    auto descriptor = *virtuals.makeDescriptor();
    descriptor.name = "Probe";
    descriptor.vendorID = 7;
    descriptor.serialNum = 9;
    // The maximum is counted in pixels and decides which of the modes below get two pixels per
    // point: 1500x1000 doubled is exactly 3000x2000, while 1920 doubled is 3840 and too wide.
    descriptor.maxPixelsWide = 3000;
    descriptor.maxPixelsHigh = 2000;
    {
        // The inner block bounds the object's life: leaving it destroys `vd`, and the display must
        // be gone right after.
        auto vd = virtuals.createDisplay(descriptor);
        ASSERT_TRUE(vd);
        EXPECT_EQ(displays.localizedName(vd->displayID()), "Probe");
        EXPECT_EQ(displays.vendorNumber(vd->displayID()), 7u);
        EXPECT_EQ(displays.serialNumber(vd->displayID()), 9u);
        platform::VirtualDisplaySettings settings;
        settings.hiDPI = true;
        settings.modes = {{1500, 1000, 60.0}, {1920, 1080, 60.0}, {4000, 100, 60.0}};
        ASSERT_TRUE(vd->applySettings(settings));
        // 1500x1000 fits at two pixels per point, 1920x1080 only at one, 4000x100 not at all.
        auto all = displays.copyAllDisplayModes(vd->displayID(), true);
        ASSERT_EQ(all->size(), 3u);
        EXPECT_EQ(all->at(0).pixelWidth, 3000);
        EXPECT_EQ(all->at(1).pixelWidth, 1920);
        EXPECT_EQ(all->at(2).pixelWidth, 1500);
        // The third entry above is 1500x1000 again at one pixel per point, a low-resolution
        // duplicate. Without duplicates the two modes of 3000 and 1920 pixels remain.
        EXPECT_EQ(displays.copyAllDisplayModes(vd->displayID(), false)->size(), 2u);
        EXPECT_EQ(virtualDisplays().size(), 1u);
    }
    EXPECT_TRUE(virtualDisplays().empty());

    // A process that dies holding its display takes the display with it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit status, since a gtest failure recorded here would
        // stay in the child's memory.
        sim::SimVirtualDisplays own;
        auto vd = own.createDisplay(descriptor);
        ::_exit(vd ? 0 : 1);  // no destructor runs: the entry stays behind in the file
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    // Status 0 says that the child did create its display. Without this check, a failed creation
    // would also leave the list empty, and the last expectation would prove nothing.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Reads the state file directly, where the dead process's entry still stands.
    // virtualDisplays() then leaves it out, so an entry counts only while its process lives.
    auto raw = platform::parseJson(*platform::Files::read(sim::Machine::statePath()));
    EXPECT_EQ((*raw)["displays"]["virtual"].size(), 1u);
    EXPECT_TRUE(virtualDisplays().empty());
}

TEST_F(DisplayServerTest, ArmedVirtualDisplayFaults) {
    ASSERT_EQ(simmac({"displays", "fail", "virtual-create"}).status, 0);
    EXPECT_EQ(virtuals.createDisplay(*virtuals.makeDescriptor()), nullptr);
    EXPECT_TRUE(virtualDisplays().empty());

    // Armed before the display is created: creation must go through and leave this fault for
    // applySettings.
    ASSERT_EQ(simmac({"displays", "fail", "virtual-settings"}).status, 0);
    auto descriptor = *virtuals.makeDescriptor();
    descriptor.maxPixelsWide = 1600;
    descriptor.maxPixelsHigh = 1200;
    auto vd = virtuals.createDisplay(descriptor);
    ASSERT_TRUE(vd);
    // 800x600 at two pixels per point is 1600x1200, exactly the maximum set above, so only the
    // armed fault can explain the first refusal.
    platform::VirtualDisplaySettings settings{true, {{800, 600, 60.0}}};
    EXPECT_FALSE(vd->applySettings(settings));
    EXPECT_TRUE(vd->applySettings(settings)) << "an armed fault fires once";
    // A display whose maximum fits none of the modes refuses them.
    EXPECT_FALSE(vd->applySettings({true, {{2000, 600, 60.0}}}));
}

// Staged for the closed-lid case of a Mac kept awake without another screen: the panel stays online
// while it is the only display, and leaves the list as soon as another one is there.
TEST_F(DisplayServerTest, AClosedLidCanLeaveTheOnlyPanelOnline) {
    // Set before the lid closes, because it decides what that closing does to the panel.
    ASSERT_EQ(simmac({"displays", "builtin", "closed-lid", "online"}).status, 0);
    ASSERT_EQ(simmac({"lid", "closed"}).status, 0);
    EXPECT_EQ(list(false), std::vector<DisplayID>{DS::kBuiltinID});
    EXPECT_EQ(list(true), std::vector<DisplayID>{DS::kBuiltinID});

    auto vd = virtuals.createDisplay(*virtuals.makeDescriptor());
    ASSERT_TRUE(vd);
    EXPECT_EQ(list(false), std::vector<DisplayID>{vd->displayID()}) << "a second screen: the panel goes";
    // The lid has not moved: the panel returns simply because it is the only display again.
    vd.reset();
    EXPECT_EQ(list(true), std::vector<DisplayID>{DS::kBuiltinID});
    DisplayID ext = attach();
    EXPECT_EQ(list(false), std::vector<DisplayID>{ext});

    // With the lid still closed, this brings back the ordinary behaviour, so removing the last
    // external display leaves no display online at all.
    ASSERT_EQ(simmac({"displays", "builtin", "closed-lid", "offline"}).status, 0);
    ASSERT_EQ(simmac({"displays", "detach", "all"}).status, 0);
    EXPECT_TRUE(list(false).empty());
}

// Opening the lid re-pairs the panel: its mirror sets come back unless a drop is armed, and a shift
// armed for the re-pairing fires then and only then.
TEST_F(DisplayServerTest, OpeningTheLidRePairsThePanel) {
    DisplayID ext = attach();
    ASSERT_EQ(mirrorTransaction(ext, DS::kBuiltinID), DisplayError::success);
    // The kept round has to come first: the mirror set it brings back is the one the second round
    // closes the lid on and loses.
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "kept");
        if (drop) {
            ASSERT_EQ(simmac({"displays", "fail", "reopen-mirror"}).status, 0);
        }
        ASSERT_EQ(simmac({"lid", "closed"}).status, 0);
        // Closing dissolves the set in both rounds; they part only when the lid opens.
        EXPECT_EQ(displays.mirrorsDisplay(ext), platform::kNullDisplay);
        ASSERT_EQ(simmac({"lid", "open"}).status, 0);
        EXPECT_EQ(displays.mirrorsDisplay(ext), drop ? platform::kNullDisplay : DS::kBuiltinID);
    }

    ASSERT_EQ(simmac({"displays", "shift", "1352x878", "lid-open"}).status, 0);
    // Does two jobs: it restores the set lost in the dropped round, and it is an arrangement
    // change that must not fire a shift waiting for the lid.
    ASSERT_EQ(mirrorTransaction(ext, DS::kBuiltinID), DisplayError::success);
    EXPECT_EQ(displays.copyDisplayMode(DS::kBuiltinID)->width, 1512) << "a configuration is not the cue";
    ASSERT_EQ(simmac({"lid", "closed"}).status, 0);
    // Closing a lid that is already closed is no opening, so it must neither fire the shift nor
    // use it up.
    ASSERT_EQ(simmac({"lid", "closed"}).status, 0);
    ASSERT_EQ(simmac({"lid", "open"}).status, 0);
    EXPECT_EQ(displays.copyDisplayMode(DS::kBuiltinID)->width, 1352);

    ASSERT_EQ(simmac({"displays", "shift", "1800x1169", "configuration"}).status, 0);
    ASSERT_EQ(simmac({"lid", "closed"}).status, 0);
    ASSERT_EQ(simmac({"lid", "open"}).status, 0);
    // Still the width of the previous shift: this one waits for a configuration, and the mirror
    // change below is what takes the panel to 1800.
    EXPECT_EQ(displays.copyDisplayMode(DS::kBuiltinID)->width, 1352) << "the lid is not the cue";
    ASSERT_EQ(mirrorTransaction(ext, platform::kNullDisplay), DisplayError::success);
    EXPECT_EQ(displays.copyDisplayMode(DS::kBuiltinID)->width, 1800);

    // Without a cue, the lid opening fires it too.
    ASSERT_EQ(simmac({"displays", "shift", "1512x982"}).status, 0);
    ASSERT_EQ(simmac({"lid", "closed"}).status, 0);
    ASSERT_EQ(simmac({"lid", "open"}).status, 0);
    EXPECT_EQ(displays.copyDisplayMode(DS::kBuiltinID)->width, 1512);
}

}  // namespace
