// The duck's animations on the virtual clock: the on/off morph frame by frame, the blink while
// awake, the sleeping Z while idle, the walking frames, and which of them gives way to which.

#include "tests/app/support/ControllerFixture.h"

#include "duck/IconDrawing.h"

namespace {

using apptest::ControllerTest;
using Frame = apptest::OpenController::TransitionFrame;

class IconAnimationTest : public ControllerTest {
protected:
    const DuckImage* shown() { return static_cast<const DuckImage*>(c().statusItem->button()->image()->source()); }
    ui::ImagePosition position() { return c().statusItem->button()->imagePosition(); }
    double now() { return clock().now(); }
    // Engaged, with the morph towards awake over.
    void engaged() {
        c().engage();
        advance(0.5);
        ASSERT_FALSE(c().transitionTimer);
    }
};

TEST_F(IconAnimationTest, TransitionFrames) {
    const double off = IconRenderer::offDx, offY = IconRenderer::offDy;
    struct Case {
        double p;
        bool toActive;
        Frame frame;
    } cases[] = {
        {0.0, true, {off, offY, DuckEyes::closed}},
        {0.0, false, {1, 1, DuckEyes::open}},
        // Eased: e = 1 - (1 - p)^3, so a quarter of the time covers 57.8125% of the way.
        {0.25, true, {off + (1 - off) * 0.578125, offY + (1 - offY) * 0.578125, DuckEyes::closed}},
        {0.25, false, {1 + (off - 1) * 0.578125, 1 + (offY - 1) * 0.578125, DuckEyes::open}},
        // Exactly half way the eyes are closed in both directions.
        {0.5, true, {off + (1 - off) * 0.875, offY + (1 - offY) * 0.875, DuckEyes::closed}},
        {0.5, false, {1 + (off - 1) * 0.875, 1 + (offY - 1) * 0.875, DuckEyes::closed}},
        {0.75, true, {off + (1 - off) * 0.984375, offY + (1 - offY) * 0.984375, DuckEyes::open}},
        {0.75, false, {1 + (off - 1) * 0.984375, 1 + (offY - 1) * 0.984375, DuckEyes::closed}},
        // The end pose exactly, and progress outside 0...1 held to it.
        {1.0, true, {1, 1, DuckEyes::open}},
        {1.0, false, {off, offY, DuckEyes::closed}},
        {1.7, true, {1, 1, DuckEyes::open}},
        {-0.3, false, {1, 1, DuckEyes::open}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "p " << k.p << (k.toActive ? " towards awake" : " towards sleep"));
        const Frame f = apptest::OpenController::transitionFrame(k.p, k.toActive);
        EXPECT_NEAR(f.dx, k.frame.dx, 1e-12);
        EXPECT_NEAR(f.dy, k.frame.dy, 1e-12);
        EXPECT_EQ(f.eyes, k.frame.eyes);
        if (k.p >= 1) {
            EXPECT_EQ(f.dx, k.frame.dx);
            EXPECT_EQ(f.dy, k.frame.dy);
        }
    }
}

// Engaging morphs the duck in fresh frames at 30 a second for 0.4 s, the duck alone, then rests on
// the awake duck and plans the first blink; nothing is drawn before the first frame.
TEST_F(IconAnimationTest, MorphOnTheClock) {
    start();
    const DuckImage* before = shown();
    c().engage();
    ASSERT_TRUE(c().transitionTimer);
    EXPECT_DOUBLE_EQ(c().transitionTimer->interval(), 1.0 / 30.0);
    EXPECT_TRUE(c().transitionToActive);
    EXPECT_EQ(shown(), before) << "nothing drawn until the first frame";

    int frames = 0;
    const DuckImage* last = before;
    while (c().transitionTimer && frames < 20) {
        advance(1.0 / 30.0);
        if (!c().transitionTimer) break;
        ++frames;
        EXPECT_NE(shown(), last) << "each frame is drawn afresh";
        EXPECT_EQ(position(), ui::ImagePosition::imageOnly);
        last = shown();
    }
    // 12 or 13 frames in all, the last of which the resting image replaces at once.
    EXPECT_GE(frames, 11);
    EXPECT_LE(frames, 12);
    EXPECT_FALSE(c().transitionStartedAt);
    EXPECT_EQ(shown(), IconRenderer::icon(true).get());
    ASSERT_TRUE(c().blinkTimer);
    EXPECT_FALSE(c().zzzTimer);
}

// Engaging and disengaging within 0.4 s: the second morph starts over from its own start pose and
// its end starts only the sleeping Z, never a blink.
TEST_F(IconAnimationTest, MorphCutShort) {
    start();
    c().engage();
    advance(0.2);
    c().disengage();
    EXPECT_FALSE(c().transitionToActive);
    ASSERT_TRUE(c().transitionStartedAt);
    EXPECT_DOUBLE_EQ(*c().transitionStartedAt, now());
    advance(0.5);
    EXPECT_FALSE(c().transitionTimer);
    EXPECT_FALSE(c().blinkTimer);
    ASSERT_TRUE(c().zzzTimer);
    EXPECT_EQ(c().zzzPhase, 0);
    EXPECT_EQ(shown(), IconRenderer::iconOffZ(0).get()) << "after a morph the first Z shows at once";
}

// While awake the duck blinks for 0.12 s after a pause of 4 to 6 s, again and again.
TEST_F(IconAnimationTest, Blink) {
    start();
    engaged();
    for (int blink = 0; blink < 3; ++blink) {
        SCOPED_TRACE(blink);
        ASSERT_TRUE(c().blinkTimer && c().blinkTimer->isValid());
        const double blinkAt = c().blinkTimer->fireDate();
        const double pause = blinkAt - now();
        EXPECT_GE(pause, 0.0);
        EXPECT_LE(pause, 6.0);
        advance(pause + 0.001);
        EXPECT_TRUE(c().blinkActive);
        EXPECT_EQ(shown(), IconRenderer::iconBlink().get());
        advance(0.11);
        EXPECT_TRUE(c().blinkActive);
        advance(0.01);
        EXPECT_FALSE(c().blinkActive);
        EXPECT_EQ(shown(), IconRenderer::icon(true).get());
        ASSERT_TRUE(c().blinkTimer && c().blinkTimer->isValid());
        // The pause counts from the moment the eyes opened, 0.12 s after the blink began (not from
        // now, a little later): one drawn within that little of 4 s is still a pause of 4 s.
        const double next = c().blinkTimer->fireDate() - (blinkAt + 0.12);
        EXPECT_GE(next, 4.0);
        EXPECT_LE(next, 6.0);
    }
}

// Disengaging while the eyes are shut ends the blink chain: nothing plans another blink later.
TEST_F(IconAnimationTest, DisengagingMidBlinkEndsTheChain) {
    start();
    engaged();
    ASSERT_TRUE(c().blinkTimer && c().blinkTimer->isValid());
    advance(c().blinkTimer->fireDate() - now() + 0.001);
    ASSERT_TRUE(c().blinkActive);
    c().disengage();
    EXPECT_FALSE(c().blinkActive);
    advance(10.0);
    EXPECT_FALSE(c().blinkTimer) << "a stopped blink planned another";
}

// A blink that falls due during a walk, a morph or while idle shows nothing and plans the next one;
// a sleeping-Z tick then leaves its phase where it was.
TEST_F(IconAnimationTest, BlinkAndZGiveWay) {
    start();
    struct Case {
        const char* name;
        bool active, walking, morphing;
    } cases[] = {
        {"during a walk", true, true, false},
        {"during a morph", true, false, true},
        {"while idle", false, false, false},
        {"idle, walking", false, true, false},
        {"idle, morphing", false, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c().active = k.active;
        c().isWalkingNow = k.walking;
        if (k.morphing) c().startTransition(k.active);
        c().blinkActive = false;
        const double before = now();
        c().fireBlink();
        EXPECT_FALSE(c().blinkActive);
        EXPECT_NE(shown(), IconRenderer::iconBlink().get());
        ASSERT_TRUE(c().blinkTimer && c().blinkTimer->isValid()) << "the next blink is planned";
        EXPECT_GE(c().blinkTimer->fireDate() - before, 4.0);

        if (k.active || k.walking || k.morphing) {
            c().zzzPhase = 1;
            c().tickZzz();
            EXPECT_EQ(c().zzzPhase, 1) << "the Z holds its phase";
        }
        c().transitionTimer.reset();
        c().transitionStartedAt.reset();
    }
    c().active = false;
    c().isWalkingNow = false;
}

// Idle, the Z cycles every 0.6 s through its three frames and the plain sleeping duck. Set-up sets
// frame 0 without painting it, so the first frame seen is 1; the timers keep going while the menu
// is open.
TEST_F(IconAnimationTest, SleepingZ) {
    start();
    ASSERT_TRUE(c().zzzTimer);
    EXPECT_DOUBLE_EQ(c().zzzTimer->interval(), 0.6);
    EXPECT_EQ(c().zzzPhase, 0);
    EXPECT_EQ(shown(), IconRenderer::icon(false).get());
    std::vector<const DuckImage*> seen;
    menus.whileOpen([&](ui::Menu&) {
        for (int i = 0; i < 5; ++i) {
            advance(0.6);
            seen.push_back(shown());
        }
    });
    c().statusItem->button()->performClick();
    EXPECT_EQ(seen, (std::vector<const DuckImage*>{IconRenderer::iconOffZ(1).get(), IconRenderer::iconOffZ(2).get(),
                                                   IconRenderer::icon(false).get(), IconRenderer::iconOffZ(0).get(),
                                                   IconRenderer::iconOffZ(1).get()}));

    // Engaging stops the Z and clears its phase.
    c().engage();
    EXPECT_FALSE(c().zzzTimer);
    EXPECT_FALSE(c().zzzPhase);
}

// The walking duck swaps feet every 0.25 s, the first swap 0.25 s after the start, and wins over
// the blink; its end rests on the awake duck again.
TEST_F(IconAnimationTest, WalkingFrames) {
    start();
    engaged();
    c().startWalkAnimation();
    EXPECT_TRUE(c().isWalkingNow);
    EXPECT_EQ(shown(), IconRenderer::walkIcon(WalkPhase::leftForward).get());
    ASSERT_TRUE(c().walkAnimTimer);
    EXPECT_DOUBLE_EQ(c().walkAnimTimer->interval(), 0.25);
    advance(0.2);
    EXPECT_EQ(c().walkPhase, WalkPhase::leftForward);
    advance(0.1);
    EXPECT_EQ(shown(), IconRenderer::walkIcon(WalkPhase::rightForward).get());
    advance(0.25);
    EXPECT_EQ(shown(), IconRenderer::walkIcon(WalkPhase::leftForward).get());
    c().blinkActive = true;
    c().updateUI();
    EXPECT_EQ(shown(), IconRenderer::walkIcon(WalkPhase::leftForward).get()) << "the walk wins over a blink";
    c().blinkActive = false;

    c().startWalkAnimation();
    EXPECT_EQ(c().walkPhase, WalkPhase::leftForward) << "a restart begins on the left foot";

    // A stop without a start time on the detector keeps the last walk's figures.
    c().lastWalkSteps = 7;
    c().stopWalkAnimation();
    EXPECT_FALSE(c().isWalkingNow);
    EXPECT_FALSE(c().walkAnimTimer);
    EXPECT_FALSE(c().lastWalkDuration);
    EXPECT_EQ(c().lastWalkSteps, 7);
    EXPECT_FALSE(c().roastTimer);
    EXPECT_EQ(shown(), IconRenderer::icon(true).get());
}

// Quit stops every animation timer.
TEST_F(IconAnimationTest, QuitStopsTheAnimations) {
    start();
    engaged();
    c().startWalkAnimation();
    c().startTransition(false);
    quit();
    for (const auto* timer : {&c().walkAnimTimer, &c().roastTimer, &c().transitionTimer, &c().blinkTimer, &c().zzzTimer})
        EXPECT_FALSE(*timer);
}

}  // namespace
