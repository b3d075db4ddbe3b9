// What the duck's images show: sizes, colours of a skin at known design points, transparent eye
// holes of the template skin, and frames that must differ from one another. Expected colours come
// from the skins' own values, never from another rendering.

#include "duck/IconRenderer.h"
#include "tests/duck/support/DuckTestSupport.h"

#include <QTransform>

#include <gtest/gtest.h>

namespace {

using namespace IconRenderer;
using ducktest::colourAt;
using ducktest::near;

constexpr double kScale = 4;  // 88 pixels: room for the details

// Design points of the standing duck.
const QPointF kBody{200, 320};
const QPointF kBeak{200, 212};
const QPointF kSclera{150, 160};  // inside the left eye white, off the pupil
const QPointF kPupil{132, 178};
const QPointF kLeftEye{138, 175};
const QPointF kInLeftHole{146, 175};  // inside the eye hole and inside the body (the eye sits on its edge)
const QPointF kFoot{160, 455};  // below the body, inside the left foot
const QPointF kOutside{60, 300};

int channel(double v) { return static_cast<int>(std::lround(v * 255)); }
::testing::AssertionResult is(const QColor& c, const SkinColor& s) {
    return near(c, channel(s.red), channel(s.green), channel(s.blue));
}
bool transparent(const QColor& c) { return c.alpha() == 0; }

QImage draw(const Image& image, double scale = kScale) { return image->render(scale); }

// Where a design point lands after the squash about the foot line.
QPointF warped(QPointF p, double dx, double dy) { return {200 + dx * (p.x() - 200), 462 + dy * (p.y() - 462)}; }
// Where a design point lands after the walking tilt about (200, 260).
QPointF tilted(QPointF p, double degrees) {
    QTransform t;
    t.translate(200, 260);
    t.rotate(degrees);
    t.translate(-200, -260);
    return t.map(p);
}

class IconDrawingTest : public ::testing::Test {
protected:
    void SetUp() override { invalidateCache(); }
    void TearDown() override {
        skinOverride.reset();
        invalidateCache();
    }
    void wear(const DuckSkin& skin) {
        skinOverride = skin;
        invalidateCache();
    }
    ducktest::SkinStore store_;
};

TEST_F(IconDrawingTest, ImageSizes) {
    EXPECT_EQ(icon(true)->size(), QSizeF(22, 22));
    EXPECT_EQ(draw(icon(true), 1).size(), QSize(22, 22));
    EXPECT_EQ(draw(walkIcon(WalkPhase::leftForward), 4).size(), QSize(88, 88));
    EXPECT_EQ(aboutIcon(72)->size(), QSizeF(72, 72));
    EXPECT_EQ(draw(aboutIcon(72), 2).size(), QSize(144, 144));
}

TEST_F(IconDrawingTest, EngagedDuckInASkinsColours) {
    for (const DuckSkin& skin : {DuckSkin::rubber(), DuckSkin::charcoal()}) {
        wear(skin);
        const QImage img = draw(icon(true));
        EXPECT_TRUE(is(colourAt(img, kBody, kScale), skin.body)) << skin.id << " body";
        EXPECT_TRUE(is(colourAt(img, kBeak, kScale), skin.beak)) << skin.id << " beak";
        EXPECT_TRUE(is(colourAt(img, kFoot, kScale), skin.beak)) << skin.id << " foot";
        EXPECT_TRUE(is(colourAt(img, kPupil, kScale), skin.outline)) << skin.id << " pupil";
        EXPECT_TRUE(near(colourAt(img, kSclera, kScale), 255, 255, 255)) << skin.id << " eye white";
        EXPECT_TRUE(transparent(colourAt(img, kOutside, kScale))) << skin.id;
        EXPECT_FALSE(icon(true)->isTemplate());
    }
}

TEST_F(IconDrawingTest, SkinChosenInTheStoreIsDrawn) {
    store_.choose("rubber");
    EXPECT_TRUE(is(colourAt(draw(icon(true)), kBody, kScale), DuckSkin::rubber().body));
}

TEST_F(IconDrawingTest, TemplateSilhouetteHasEyeHolesOnlyWhenOpen) {
    store_.choose("mono");
    const QImage on = draw(icon(true));
    EXPECT_TRUE(icon(true)->isTemplate());
    EXPECT_TRUE(near(colourAt(on, kBody, kScale), 255, 255, 255));
    EXPECT_TRUE(near(colourAt(on, kBeak, kScale), 255, 255, 255)) << "no beak mark in a silhouette";
    EXPECT_TRUE(transparent(colourAt(on, kInLeftHole, kScale))) << "open eyes are cut out";
    EXPECT_TRUE(transparent(colourAt(on, {254, 175}, kScale)));

    for (DuckEyes eyes : {DuckEyes::closed, DuckEyes::blink}) {
        const QImage img = draw(iconWarped(1, 1, eyes));
        EXPECT_EQ(colourAt(img, kInLeftHole, kScale).alpha(), 255) << "closed or blinking: solid";
    }
    for (auto [phase, tilt] : {std::pair{WalkPhase::leftForward, -6.0}, std::pair{WalkPhase::rightForward, 6.0}}) {
        const QImage img = draw(walkIcon(phase));
        EXPECT_TRUE(walkIcon(phase)->isTemplate());
        EXPECT_TRUE(transparent(colourAt(img, tilted(kInLeftHole, tilt), kScale)));
        EXPECT_EQ(colourAt(img, tilted(kBody, tilt), kScale).alpha(), 255);
    }
}

TEST_F(IconDrawingTest, SleepingDuckIsSquashedWithClosedEyes) {
    wear(DuckSkin::rubber());
    const QImage on = draw(icon(true));
    const QImage off = draw(icon(false));
    // Far out to the side: only the wide sleeping body reaches it.
    const QPointF side{70, 424};
    EXPECT_TRUE(is(colourAt(off, side, kScale), DuckSkin::rubber().body));
    EXPECT_TRUE(transparent(colourAt(on, side, kScale)));
    // The closed eye is an ink arc where the squashed eye sits; high above, the head is gone.
    const QPointF eye = warped(kLeftEye, offDx, offDy) + QPointF(0, 11);
    EXPECT_TRUE(is(colourAt(off, eye, kScale), DuckSkin::rubber().outline));
    EXPECT_TRUE(transparent(colourAt(off, {200, 120}, kScale)));
    // Blinking is a thin straight line: the arc's lowest point is below it.
    const QImage blink = draw(iconBlink());
    EXPECT_TRUE(is(colourAt(blink, kLeftEye, kScale), DuckSkin::rubber().outline));
    EXPECT_TRUE(is(colourAt(blink, kBody, kScale), DuckSkin::rubber().body));
    EXPECT_TRUE(is(colourAt(blink, kLeftEye + QPointF(10, 14), kScale), DuckSkin::rubber().body));
}

TEST_F(IconDrawingTest, WalkingFramesLeanAndLiftOppositeFeet) {
    wear(DuckSkin::rubber());
    const QImage left = draw(walkIcon(WalkPhase::leftForward));
    const QImage right = draw(walkIcon(WalkPhase::rightForward));
    // The lifted foot swings out to the side the duck leans to.
    EXPECT_TRUE(is(colourAt(left, {110, 452}, kScale), DuckSkin::rubber().beak));
    EXPECT_TRUE(transparent(colourAt(right, {110, 452}, kScale)));
    EXPECT_TRUE(is(colourAt(right, {290, 452}, kScale), DuckSkin::rubber().beak));
    EXPECT_TRUE(transparent(colourAt(left, {290, 452}, kScale)));
    // Eyes stay open and follow the tilt.
    EXPECT_TRUE(is(colourAt(left, tilted(kPupil, -6), kScale), DuckSkin::rubber().outline));
    EXPECT_TRUE(is(colourAt(right, tilted(kPupil, 6), kScale), DuckSkin::rubber().outline));
}

TEST_F(IconDrawingTest, SleepingZGlyphs) {
    wear(DuckSkin::rubber());
    const QPointF topGlyph{360, 110};  // centre of the phase-2 Z, clear of the body
    EXPECT_TRUE(transparent(colourAt(draw(iconOffZ()), topGlyph, kScale)));
    const QColor z = colourAt(draw(iconOffZ(2)), topGlyph, kScale);
    EXPECT_GT(z.alpha(), 150) << "white over ink, both at 0.55";
    EXPECT_GT(z.red(), 150);
    // Phases out of range are clamped; phase 5 is kept apart from 2 in the cache all the same.
    EXPECT_EQ(draw(iconOffZ(5)), draw(iconOffZ(2)));
    EXPECT_NE(iconOffZ(5), iconOffZ(2));
    EXPECT_NE(draw(iconOffZ(0)), draw(iconOffZ(1)));
    EXPECT_NE(draw(iconOffZ(1)), draw(iconOffZ(2)));
    EXPECT_NE(draw(iconOffZ()), draw(iconOffZ(0)));
    // −1 is also the key of "no glyph"; asked first, it draws the clamped phase 0.
    invalidateCache();
    EXPECT_EQ(draw(iconOffZ(-1)), draw(iconOffZ(0)));
}

TEST_F(IconDrawingTest, OffColoursAndCustomShapesOnlyInTheIdleImage) {
    DuckSkin skin = DuckSkin::rubber();
    skin.offBody = SkinColor{0, 0, 1};
    wear(skin);
    const QPointF side{70, 424};
    EXPECT_TRUE(is(colourAt(draw(icon(false)), side, kScale), SkinColor{0, 0, 1}));
    EXPECT_TRUE(is(colourAt(draw(iconOffZ(0)), side, kScale), skin.body)) << "Z frames use the normal colours";
    EXPECT_TRUE(is(colourAt(draw(icon(true)), kBody, kScale), skin.body));
    EXPECT_FALSE(renderingOffState);

    // A square of a skin's own in place of the duck, in both images when only the on shape is set.
    skin.customOnPath = SkinPath().moveTo(40, 240).lineTo(360, 240).lineTo(360, 440).lineTo(40, 440).close();
    wear(skin);
    const QImage on = draw(icon(true));
    const QImage off = draw(icon(false));
    EXPECT_TRUE(is(colourAt(on, {100, 340}, kScale), skin.body));
    EXPECT_TRUE(is(colourAt(on, {40, 340}, kScale), skin.outline)) << "the stroke";
    EXPECT_TRUE(transparent(colourAt(on, kBeak, kScale))) << "no duck";
    EXPECT_TRUE(is(colourAt(off, {100, 340}, kScale), SkinColor{0, 0, 1}));
    EXPECT_TRUE(is(colourAt(draw(iconWarped(1, 1, DuckEyes::open)), kBeak, kScale), skin.beak))
        << "tween frames draw the duck";
}

TEST_F(IconDrawingTest, TweenFrameAtRestIsTheEngagedDuck) {
    wear(DuckSkin::charcoal());
    EXPECT_EQ(draw(iconWarped(1, 1, DuckEyes::open)), draw(icon(true)));
    EXPECT_NE(draw(iconWarped(1.55, 0.81, DuckEyes::closed)), draw(icon(true)));
    EXPECT_NE(iconWarped(1, 1, DuckEyes::open), iconWarped(1, 1, DuckEyes::open)) << "never cached";
}

TEST_F(IconDrawingTest, CachesHandOutTheSameImageUntilInvalidated) {
    store_.choose("classic");
    const Image on = icon(true), walk = walkIcon(WalkPhase::leftForward), blink = iconBlink(), z = iconOffZ(1);
    EXPECT_EQ(icon(true), on);
    EXPECT_EQ(walkIcon(WalkPhase::leftForward), walk);
    EXPECT_NE(walkIcon(WalkPhase::rightForward), walk);
    EXPECT_EQ(iconBlink(), blink);
    EXPECT_EQ(iconOffZ(1), z);
    EXPECT_NE(icon(false), on);

    // Switching to the template skin: cached images keep their flag until the caches are emptied.
    store_.choose("mono");
    EXPECT_FALSE(icon(true)->isTemplate());
    EXPECT_FALSE(walkIcon(WalkPhase::leftForward)->isTemplate());
    invalidateCache();
    EXPECT_NE(icon(true), on);
    for (const Image& img : {icon(true), icon(false), walkIcon(WalkPhase::leftForward), iconBlink(), iconOffZ(1)})
        EXPECT_TRUE(img->isTemplate());
}

TEST_F(IconDrawingTest, AboutDuckIsAlwaysClassic) {
    store_.choose("mono");
    const Image about = aboutIcon(72);
    EXPECT_FALSE(about->isTemplate());
    const QImage img = draw(about, 1);
    const double ppp = 72.0 / 22.0;
    EXPECT_TRUE(is(ducktest::colourAtScaled(img, kBeak, ppp), DuckSkin::classic().beak));
    EXPECT_TRUE(is(ducktest::colourAtScaled(img, kPupil, ppp), DuckSkin::classic().outline));
    EXPECT_FALSE(skinOverride) << "the chosen skin is in effect again";
    EXPECT_TRUE(icon(true)->isTemplate());
}

}  // namespace
