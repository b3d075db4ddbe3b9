// Dimming and restoring the built-in panel's backlight on the simulated Mac.

#include "tests/display/support/DisplayFixture.h"

#include "engine/BuiltinBacklight.h"
#include "sim/Machine.h"

#include <optional>
#include <utility>
#include <vector>

namespace {

const std::string kDimmed = "[Tovrel] BuiltinBacklight: built-in dimmed to 0\n";

class BuiltinBacklightTest : public DisplayFixture {
protected:
    static double level() { return sim::DisplayServer::builtinBrightness(sim::Machine::read()); }
    static void setLevel(double v) { editDisplays([&](platform::Json& d) { d["builtin"]["brightness"] = v; }); }

    // Runs `apply(dim)` and returns what it wrote to standard error.
    std::string apply(bool dim) {
        ::testing::internal::CaptureStderr();
        backlight.apply(dim);
        return ::testing::internal::GetCapturedStderr();
    }

    BuiltinBacklight backlight;
};

TEST_F(BuiltinBacklightTest, DimTwiceThenRestoreWritesBackTheLevelReadBeforeTheFirstDim) {
    setLevel(0.7);
    EXPECT_EQ(apply(true), kDimmed);
    EXPECT_EQ(level(), 0.0);
    EXPECT_EQ(apply(true), kDimmed) << "every dim writes 0 again";
    EXPECT_EQ(apply(false), "[Tovrel] BuiltinBacklight: built-in restored to 0.7\n");
    EXPECT_FLOAT_EQ(static_cast<float>(level()), 0.7f);
    EXPECT_EQ(apply(false), "") << "the period is over";

    // The status shows the level.
    EXPECT_FLOAT_EQ(status()["builtinBrightness"].get<float>(), 0.7f);
}

TEST_F(BuiltinBacklightTest, ADarkPanelIsNotSavedAndRestoreFallsBackToHalf) {
    setLevel(0.005);
    EXPECT_EQ(apply(true), kDimmed);
    EXPECT_EQ(apply(false), "[Tovrel] BuiltinBacklight: built-in restored to 0.5\n");
    EXPECT_DOUBLE_EQ(level(), 0.5);
}

TEST_F(BuiltinBacklightTest, NothingHappensWhileTheBuiltInPanelIsNotActive) {
    setLevel(0.6);
    setLid(true);
    EXPECT_EQ(apply(true), "");
    setLid(false);
    EXPECT_EQ(apply(false), "") << "no period was begun, so there is nothing to restore";
    EXPECT_DOUBLE_EQ(level(), 0.6);
    EXPECT_EQ(apply(false), "") << "restore without a dim";
}

TEST_F(BuiltinBacklightTest, RestoreWhileThePanelIsAwayKeepsThePeriodOpen) {
    setLevel(0.8);
    EXPECT_EQ(apply(true), kDimmed);
    setLid(true);
    EXPECT_EQ(apply(false), "");
    setLid(false);
    EXPECT_EQ(level(), 0.0);
    // The level saved at the start of the period survives.
    setLevel(0.3);
    EXPECT_EQ(apply(true), kDimmed);
    EXPECT_EQ(apply(false), "[Tovrel] BuiltinBacklight: built-in restored to 0.8\n");
    EXPECT_FLOAT_EQ(static_cast<float>(level()), 0.8f);
}

// The owner is told of a period while the panel is still lit (so a crash after the darkening finds
// the level kept), once per period, and when a restore ends it.
TEST_F(BuiltinBacklightTest, TheOwnerIsToldOfEachPeriodBeforeThePanelGoesDark) {
    std::vector<std::pair<std::optional<float>, double>> told;  // what it was told, the level then
    backlight.onPeriodChange = [&](std::optional<float> restoreLevel) { told.emplace_back(restoreLevel, level()); };
    setLevel(0.7);
    (void)apply(true);
    (void)apply(true);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FLOAT_EQ(told[0].first.value_or(-1), 0.7f);
    EXPECT_DOUBLE_EQ(told[0].second, 0.7) << "told after the panel went dark";

    setLid(true);
    (void)apply(false);
    EXPECT_EQ(told.size(), 1u) << "a restore that cannot reach the panel ends nothing";
    setLid(false);
    (void)apply(false);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_FALSE(told[1].first);

    setLevel(0.004);
    (void)apply(true);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_FLOAT_EQ(told[2].first.value_or(-1), 0.5f) << "a dark panel is not kept: the fallback level";
}

// A period an earlier run left open: the next restore writes its level back (the fallback when it
// has none or a dark one), without telling the owner, who kept that level itself.
TEST_F(BuiltinBacklightTest, AResumedPeriodIsEndedByTheNextRestore) {
    struct Case {
        std::optional<float> kept;
        double restored;
    } cases[] = {{0.6f, 0.6}, {std::nullopt, 0.5}, {0.0f, 0.5}};
    for (const Case& k : cases) {
        BuiltinBacklight fresh;
        int told = 0;
        fresh.onPeriodChange = [&](std::optional<float> restoreLevel) { told += restoreLevel ? 100 : 1; };
        setLevel(0);
        fresh.resumeDimmed(k.kept);
        fresh.resumeDimmed(0.9f);  // a period is open already: changes nothing
        fresh.apply(true);         // dimming within it keeps the resumed level
        fresh.apply(false);
        EXPECT_FLOAT_EQ(static_cast<float>(level()), static_cast<float>(k.restored));
        EXPECT_EQ(told, 1) << "only the end of the period is told";
    }
}

TEST_F(BuiltinBacklightTest, MissingLibraryMakesEveryStepHarmless) {
    // A library object of its own, so the backlight binds anew and finds the library missing.
    static sim::SimDisplayBrightness missing;
    platform::ServiceScope<platform::DisplayBrightness> scope(&missing);
    ASSERT_EQ(simmac({"displays", "brightness-service", "missing"}).status, 0);
    setLevel(0.6);
    EXPECT_EQ(apply(true), "");
    EXPECT_EQ(apply(false), "");
    EXPECT_DOUBLE_EQ(level(), 0.6);
}

}  // namespace
