// The virtual-display layer on the simulated display server.

#include "tests/display/support/DisplayFixture.h"

#include "engine/DisplayMirror.h"
#include "engine/DisplayTag.h"
#include "engine/VirtualDisplay.h"
#include "sim/Machine.h"

#include <cmath>

namespace {

using Mode = VirtualDisplay::Mode;
using Table = std::optional<std::vector<Mode>>;

class VirtualDisplayTest : public DisplayFixture {
protected:
    // The display server's record of the one virtual display.
    static platform::Json entry() {
        auto s = sim::Machine::read();
        auto list = s["displays"]["virtual"];
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? platform::Json::object() : list[0];
    }

    // The phantom's modes as (points wide, pixels wide), duplicates included.
    static std::vector<std::pair<long long, long long>> phantomModes() {
        std::vector<std::pair<long long, long long>> out;
        const auto list = virtualDisplays();
        for (const auto& m : list.at(0).modes) out.emplace_back(m.width, m.pixelWidth);
        return out;
    }

    VirtualDisplay layer;
};

const Mode kPanel{3024, 1964, 1512, 982, 120.0};
const Mode kPanelLarger{3600, 2338, 1800, 1169, 0.0};

TEST_F(VirtualDisplayTest, AbsentOrEmptyTableMakesTheDefaultMode) {
    for (const Table& table : {Table{}, Table{std::vector<Mode>{}}}) {
        layer.enable(table);
        ASSERT_TRUE(layer.isActive());
        auto e = entry();
        EXPECT_EQ(e["name"], "Tovrel Display");
        EXPECT_EQ(e["vendor"], DisplayTag::vendor);
        EXPECT_EQ(e["serial"], DisplayTag::serial);
        EXPECT_EQ(e["product"], 1);
        EXPECT_EQ(e["maxPixelsWide"], 1920);
        EXPECT_EQ(e["maxPixelsHigh"], 1080);
        EXPECT_NEAR(e["widthMillimeters"].get<double>(), 531.3, 0.05);
        EXPECT_NEAR(e["heightMillimeters"].get<double>(), 298.9, 0.05);
        EXPECT_EQ(e["hiDPI"], true);
        // Two pixels per point do not fit the 1920-pixel maximum, so only the 1:1 mode is offered.
        EXPECT_EQ(phantomModes(), (std::vector<std::pair<long long, long long>>{{1920, 1920}}));
        EXPECT_DOUBLE_EQ(virtualDisplays().at(0).modes[0].refreshRate, 60.0);
        layer.disable();
        EXPECT_FALSE(layer.isActive());
        EXPECT_TRUE(virtualDisplays().empty());
    }
}

TEST_F(VirtualDisplayTest, MaximumCombinesTheWidestAndTheTallestMode) {
    const Mode wide{2560, 1080, 1280, 540, 60.0};
    const Mode tall{1200, 1920, 600, 960, 60.0};
    layer.enable(std::vector<Mode>{wide, tall});
    auto e = entry();
    EXPECT_EQ(e["maxPixelsWide"], 2560);
    EXPECT_EQ(e["maxPixelsHigh"], 1920);
    const double k = 609.6 / std::sqrt(2560.0 * 2560 + 1920.0 * 1920);
    EXPECT_DOUBLE_EQ(e["widthMillimeters"].get<double>(), 2560 * k);
    EXPECT_DOUBLE_EQ(e["heightMillimeters"].get<double>(), 1920 * k);
    // Modes reach the platform in points; HiDPI offers them at twice the pixels.
    EXPECT_EQ(phantomModes(), (std::vector<std::pair<long long, long long>>{{1280, 2560}, {600, 1200}, {1280, 1280}, {600, 600}}));
}

TEST_F(VirtualDisplayTest, EnableWhileActiveKeepsTheTableAndReEnableTakesTheNewOne) {
    layer.enable(std::vector<Mode>{kPanel});
    const auto id = virtualDisplays().at(0).id;
    layer.enable(std::vector<Mode>{kPanelLarger});
    EXPECT_EQ(virtualDisplays().at(0).id, id);
    EXPECT_EQ(phantomModes().at(0), (std::pair<long long, long long>{1512, 3024}));

    layer.disable();
    layer.disable();  // inactive: nothing
    layer.enable(std::vector<Mode>{kPanelLarger});
    ASSERT_TRUE(layer.isActive());
    EXPECT_NE(virtualDisplays().at(0).id, id);
    EXPECT_EQ(phantomModes().at(0), (std::pair<long long, long long>{1800, 3600}));
    EXPECT_EQ(virtualDisplays().at(0).modes[0].refreshRate, 0.0) << "a panel without a refresh rate keeps 0";

    // The phantom is found by its tag and can be pinned to the panel's resolution.
    auto phantom = DisplayMirror::phantomDisplayID();
    ASSERT_TRUE(phantom);
    EXPECT_EQ(*phantom, virtualDisplays().at(0).id);
    EXPECT_TRUE(DisplayMirror::setLogicalMode(*phantom, 1800, 1169, 1800, 1169));
    EXPECT_EQ(displays.copyDisplayMode(*phantom)->pixelWidth, 1800);
}

TEST_F(VirtualDisplayTest, PlatformFailuresLeaveTheLayerOffAndTheNextEnableStartsAfresh) {
    struct Case {
        const char* fault;
        const char* line;  // empty: no line
    };
    const Case cases[] = {
        {"virtual-create", "[Tovrel] VirtualDisplay: CGVirtualDisplay init returned nil\n"},
        {"virtual-settings", "[Tovrel] VirtualDisplay: applySettings failed\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(simmac({"displays", "fail", c.fault}).status, 0);
        ::testing::internal::CaptureStderr();
        layer.enable(std::vector<Mode>{kPanel});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.fault;
        EXPECT_FALSE(layer.isActive()) << c.fault;
        EXPECT_TRUE(virtualDisplays().empty()) << c.fault << ": the half-made display is gone";

        layer.enable(std::vector<Mode>{kPanel});
        EXPECT_TRUE(layer.isActive()) << c.fault;
        layer.disable();
    }
}

TEST_F(VirtualDisplayTest, ModesThePlatformCannotTakeAreLeftOut) {
    // Negative or 32-bit-overflowing sizes would wrap around when handed to the platform.
    const Mode negative{-3024, 1964, 1512, 982, 60.0};
    const Mode huge{std::int64_t{1} << 32, 1964, 1512, 982, 60.0};
    layer.enable(std::vector<Mode>{negative, huge, kPanel});
    ASSERT_TRUE(layer.isActive());
    EXPECT_EQ(entry()["maxPixelsWide"], 3024);
    EXPECT_EQ(phantomModes().at(0), (std::pair<long long, long long>{1512, 3024}));
    layer.disable();

    // Nothing usable left: the default mode, as for an empty table.
    layer.enable(std::vector<Mode>{negative});
    EXPECT_EQ(entry()["maxPixelsWide"], 1920);
}

TEST_F(VirtualDisplayTest, LargestSizesThatFitStillGiveThePanelSize) {
    // The squares of sizes near 2^32 do not fit 64 bits; the size must still be the 24-inch one.
    const std::int64_t max = 0xFFFFFFFF;
    layer.enable(std::vector<Mode>{Mode{max, max, 1920, 1080, 60.0}});
    ASSERT_TRUE(layer.isActive());
    auto e = entry();
    EXPECT_EQ(e["maxPixelsWide"], max);
    EXPECT_NEAR(e["widthMillimeters"].get<double>(), 609.6 / std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(e["heightMillimeters"].get<double>(), 609.6 / std::sqrt(2.0), 1e-6);
}

TEST_F(VirtualDisplayTest, DroppingTheLayerRemovesTheDisplay) {
    {
        VirtualDisplay scoped;
        scoped.enable(std::nullopt);
        EXPECT_EQ(virtualDisplays().size(), 1u);
    }
    EXPECT_TRUE(virtualDisplays().empty());
}

}  // namespace
