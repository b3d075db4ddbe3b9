// Dark and off colours: a skin's dark colour replaces only its own part while the application's
// appearance is dark, and an off colour wins over a dark one in the idle image. Without an
// application object (as during the icon dump) the menu bar counts as light.

#include "duck/IconRenderer.h"
#include "tests/duck/support/DuckTestSupport.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using namespace IconRenderer;
using ducktest::colourAt;
using ducktest::near;

const QPointF kBody{200, 320};
const QPointF kBeak{200, 212};
const QPointF kSide{70, 424};  // inside the sleeping body only

TEST(IconAppearance, DarkColoursFollowTheAppearance) {
    ducktest::SkinStore store;
    ASSERT_EQ(QGuiApplication::instance(), nullptr);
    EXPECT_FALSE(isDarkMenuBar()) << "no application object";

    DuckSkin skin = DuckSkin::rubber();
    skin.darkBody = SkinColor{0, 1, 0};
    skin.offBody = SkinColor{0, 0, 1};
    skinOverride = skin;
    invalidateCache();
    EXPECT_TRUE(near(colourAt(icon(true)->render(4), kBody, 4), 255, 214, 51)) << "light: the skin's own body";

    int argc = 1;
    char name[] = "IconAppearanceTest";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    QPalette light = QGuiApplication::palette();
    light.setColor(QPalette::Window, QColor(236, 236, 236));
    QGuiApplication::setPalette(light);
    EXPECT_FALSE(isDarkMenuBar());
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    QGuiApplication::setPalette(dark);
    ASSERT_TRUE(isDarkMenuBar());

    // The cached image draws afresh with the appearance of the moment it is rendered.
    const QImage on = icon(true)->render(4);
    EXPECT_TRUE(near(colourAt(on, kBody, 4), 0, 255, 0)) << "dark body";
    EXPECT_TRUE(near(colourAt(on, kBeak, 4), 255, 140, 26)) << "no dark beak: the beak stays";
    EXPECT_TRUE(near(colourAt(icon(false)->render(4), kSide, 4), 0, 0, 255)) << "off wins over dark";
    EXPECT_TRUE(near(colourAt(iconOffZ(0)->render(4), kSide, 4), 0, 255, 0)) << "Z frames: dark, not off";

    // A skin without dark colours looks the same on either menu bar.
    skinOverride = DuckSkin::rubber();
    const QImage darkRubber = icon(true)->render(4);
    QGuiApplication::setPalette(light);
    EXPECT_EQ(darkRubber, icon(true)->render(4));
    skinOverride.reset();
    invalidateCache();
}

// A program without a graphical application object (a plain core application) has no palette to
// ask: the menu bar counts as light, as with no application object at all.
[[noreturn]] void exitWithDarkMenuBarUnderACoreApplication() {
    int argc = 1;
    char name[] = "IconAppearanceTest";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::exit(isDarkMenuBar() ? 1 : 0);
}

TEST(IconAppearance, APlainCoreApplicationCountsAsLight) {
    EXPECT_EXIT(exitWithDarkMenuBarUnderACoreApplication(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
