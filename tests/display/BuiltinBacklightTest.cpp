// Dimming and restoring the built-in panel's backlight on the simulated Mac.

#include "tests/display/support/DisplayFixture.h"

#include "engine/BuiltinBacklight.h"
#include "sim/Machine.h"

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
