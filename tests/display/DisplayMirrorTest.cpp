// Finding, mirroring and pinning the virtual display on the simulated display server.

#include "tests/display/support/DisplayFixture.h"

#include "engine/DisplayMirror.h"
#include "engine/DisplayTag.h"
#include "engine/VirtualDisplay.h"

namespace {

namespace DS = sim::DisplayServer;

// Calls DisplayMirror's static functions against the simulated display server and reads the effect
// back through `displays` or DisplayMirror's own queries. Conditions are staged from outside:
// simmac attaches displays and arms faults or shifts, and editDisplays rewrites stored entries.
// The virtual display appears once phantom() has enabled `layer`, so a case that needs its ID
// calls phantom() first.
class DisplayMirrorTest : public DisplayFixture {
protected:
    // A display of the given vendor and serial numbers, attached as an external one.
    static platform::DisplayID attachTagged(std::uint32_t vendor, std::uint32_t serial) {
        auto r = simmac({"displays", "attach"});
        EXPECT_EQ(r.status, 0) << r.err;
        // simmac prints the new display's ID. The EXPECT above does not stop the helper, but
        // std::stoul throws when the output holds no number, which ends the case.
        auto id = static_cast<platform::DisplayID>(std::stoul(r.out));
        editDisplays([&](platform::Json& d) {
            for (auto& e : d["external"])
                if (e["id"] == id) {
                    e["vendor"] = vendor;
                    e["serial"] = serial;
                }
        });
        return id;
    }

    platform::DisplayID phantom() {
        layer.enable(std::vector<VirtualDisplay::Mode>{{3024, 1964, 1512, 982, 120.0}});
        auto id = DisplayMirror::phantomDisplayID();
        EXPECT_TRUE(id);
        // An ASSERT cannot stand in a function that returns a value; value_or(0) keeps a missing
        // phantom a recorded failure instead of a read of an empty optional.
        return id.value_or(0);
    }

    // A member, not a local of phantom(), so the virtual display is still there while the case
    // works with its ID.
    VirtualDisplay layer;
};

TEST_F(DisplayMirrorTest, PhantomIsTheFirstOnlineDisplayCarryingBothTagNumbers) {
    EXPECT_FALSE(DisplayMirror::phantomDisplayID());
    // The two halves of the tag sit on different displays: a search that accepted either number
    // alone would find one here.
    attachTagged(DisplayTag::vendor, 1);
    attachTagged(2, DisplayTag::serial);
    EXPECT_FALSE(DisplayMirror::phantomDisplayID()) << "one matching number is not the tag";

    auto id = phantom();
    EXPECT_EQ(DisplayMirror::phantomDisplayID(), id);
    // A real display with the same tag, listed before ours, is taken for the phantom.
    auto impostor = attachTagged(DisplayTag::vendor, DisplayTag::serial);
    EXPECT_EQ(DisplayMirror::phantomDisplayID(), impostor);
}

TEST_F(DisplayMirrorTest, BuiltInIsInTheOnlineListOnlyWhileTheLidIsOpen) {
    EXPECT_TRUE(DisplayMirror::builtinIsInOnlineList());
    // With an external display attached the online list is not empty once the lid closes, so the
    // false below means that the panel itself is missing from it.
    simmac({"displays", "attach"});
    setLid(true);
    EXPECT_FALSE(DisplayMirror::builtinIsInOnlineList());
    setLid(false);
    EXPECT_TRUE(DisplayMirror::builtinIsInOnlineList());
}

TEST_F(DisplayMirrorTest, MirrorAndUnmirrorThePhantomOntoTheBuiltInPanel) {
    auto id = phantom();
    EXPECT_FALSE(DisplayMirror::isMirrored(id));
    ASSERT_TRUE(DisplayMirror::mirror(id, DS::kBuiltinID));
    EXPECT_TRUE(DisplayMirror::isMirrored(id));
    EXPECT_FALSE(DisplayMirror::isMirrored(DS::kBuiltinID)) << "the built-in panel is the master";
    EXPECT_EQ(displays.lastCompleteOption(), platform::ConfigureOption::forSession);

    ASSERT_TRUE(DisplayMirror::unmirror(id));
    EXPECT_FALSE(DisplayMirror::isMirrored(id));
}

TEST_F(DisplayMirrorTest, FailingTransactionLeavesNothingHalfMadeOrOpen) {
    auto id = phantom();
    // Each step needs its own clean-up: a failed begin has opened nothing, a failed mirror step
    // leaves a configuration to cancel, and a failed complete has already closed it.
    for (const std::string step : {"begin", "mirror", "complete"}) {
        ASSERT_EQ(simmac({"displays", "fail", step}).status, 0);
        EXPECT_FALSE(DisplayMirror::mirror(id, DS::kBuiltinID)) << step;
        EXPECT_FALSE(DisplayMirror::isMirrored(id)) << step;
        EXPECT_EQ(displays.openConfigurationCount(), 0u) << step;
    }
    // A mirror of a display that is not online fails in the body and is cancelled too.
    EXPECT_FALSE(DisplayMirror::mirror(id, 4242));
    EXPECT_EQ(displays.openConfigurationCount(), 0u);

    // Unmirroring fails the same way and leaves the mirror set standing.
    ASSERT_TRUE(DisplayMirror::mirror(id, DS::kBuiltinID));
    // Armed only after the mirror is made; armed earlier, that call would have used the fault up.
    ASSERT_EQ(simmac({"displays", "fail", "complete"}).status, 0);
    EXPECT_FALSE(DisplayMirror::unmirror(id));
    EXPECT_TRUE(DisplayMirror::isMirrored(id));
}

TEST_F(DisplayMirrorTest, MirroringCanShiftTheBuiltInResolutionWhenArmed) {
    auto id = phantom();
    ASSERT_EQ(simmac({"displays", "shift", "1800x1169"}).status, 0);
    // mirror() returns true although the panel goes from 1512 to 1800 points wide, so its result
    // says nothing about the resolution.
    ASSERT_TRUE(DisplayMirror::mirror(id, DS::kBuiltinID));
    EXPECT_EQ(displays.copyDisplayMode(DS::kBuiltinID)->width, 1800);
}

TEST_F(DisplayMirrorTest, SetLogicalMode) {
    // The built-in panel's current mode is 1512x982 points at 3024x1964 pixels, 120 Hz.
    struct Case {
        const char* what;
        int pointsWide, pointsHigh, pixelsWide, pixelsHigh;
        bool result;
        long long widthAfter, pixelWidthAfter, heightAfter;
    };
    const Case cases[] = {
        {"same widths, other height: counts as set", 1512, 1000, 3024, 2000, true, 1512, 3024, 982},
        {"a listed scaled mode", 1800, 1169, 3600, 2338, true, 1800, 3600, 1169},
        {"a duplicate low-resolution mode", 1352, 878, 1352, 878, true, 1352, 1352, 878},
        {"no mode of all four sizes", 1800, 1169, 1800, 1169, false, 1512, 3024, 982},
        {"points match, pixels do not", 1147, 745, 1147, 745, false, 1512, 3024, 982},
    };
    const auto original = *displays.copyDisplayMode(DS::kBuiltinID);
    for (const auto& c : cases) {
        // A successful row changes the mode, and the rows that expect 1512 afterwards rely on this
        // reset.
        ASSERT_EQ(displays.setDisplayMode(DS::kBuiltinID, original), platform::DisplayError::success);
        EXPECT_EQ(DisplayMirror::setLogicalMode(DS::kBuiltinID, c.pointsWide, c.pointsHigh, c.pixelsWide, c.pixelsHigh),
                  c.result)
            << c.what;
        auto now = *displays.copyDisplayMode(DS::kBuiltinID);
        EXPECT_EQ(now.width, c.widthAfter) << c.what;
        EXPECT_EQ(now.pixelWidth, c.pixelWidthAfter) << c.what;
        EXPECT_EQ(now.height, c.heightAfter) << c.what;
    }
    EXPECT_FALSE(DisplayMirror::setLogicalMode(4242, 1512, 982, 3024, 1964)) << "an unknown display";
}

}  // namespace
