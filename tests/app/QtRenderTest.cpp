// What the simulated Mac's menu bar and menus put on screen, checked on their pixels: template
// tinting per appearance, titles beside images, images that cannot be drawn, hidden rows, and the
// colours of attributed runs.

#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/MenuBarWindow.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/QtUI.h"
#include "platform/ui/StatusBar.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"
#include "tests/app/support/UiTestEnv.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

using namespace ui;

namespace {

// Puts status items and menus into a known state, grabs the bar or renders a menu to an image, and
// compares single pixels, sizes and rectangles with that state. A picture does not follow later
// changes, so the tests change the model first and take a new one afterwards. An item's rectangle
// serves as the index into the bar's picture, and it is asked for again once a title, an image or
// its position may have changed it. The appearance lives outside the fixture, in the simulated
// machine, so it is set at the start of each test.
class QtRenderTest : public ::testing::Test {
protected:
    // The application object has to exist before the QtUI, since Qt cannot create widgets without
    // one.
    void SetUp() override {
        uitest::qtApp();
        qt = std::make_unique<QtUI>(QtUI::Options{.driveRunLoop = false, .showMenuBar = true});
        setAppearance(Appearance::aqua);
    }
    // Runs after the test body's local items are gone and before env is destroyed, so the QtUI
    // ends while the session around it still stands.
    void TearDown() override { qt.reset(); }

    // The state is written first, then the application is told to read it again; without the
    // refresh the check below could still see the old appearance. A failed ASSERT leaves this
    // helper, not the test that called it.
    void setAppearance(Appearance a) {
        sim::Machine::update([&](sim::Json& state) { sim::SessionState::setAppearance(state, a); });
        Application::shared().refreshAppearance();
        ASSERT_EQ(Application::shared().effectiveAppearance(), a);
    }

    // The tests use widget coordinates directly as pixel indices into this image, which fits a
    // device pixel ratio of 1.
    QImage bar() { return qt->menuBar().grab().toImage(); }
    QRect rectOf(const StatusItem& item) { return qt->menuBar().itemRect(item); }

    // One flat colour throughout, so a sample at the centre tells whether the colour was kept or
    // replaced by a tint.
    static ImageRef square(bool isTemplate, QColor colour) {
        QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
        img.fill(colour);
        return Image::fromBitmap(img, {16, 16}, isTemplate);
    }

    // Declared before qt, so it is built first and destroyed last.
    uitest::SessionEnv env;
    std::unique_ptr<QtUI> qt;
};

TEST_F(QtRenderTest, ATemplateImageIsDarkOnALightBarAndLightOnADarkOne) {
    auto item = StatusBar::system().statusItem(StatusItem::variableLength);
    item->button()->setImagePosition(ImagePosition::imageOnly);
    // White on purpose: drawn in its own colour it would fail the light bar's limit of 70, so
    // passing there needs the tint.
    item->button()->setImage(square(true, Qt::white));
    auto coloured = StatusBar::system().statusItem(StatusItem::variableLength);
    coloured->button()->setImage(square(false, QColor(220, 30, 30)));

    struct Case {
        Appearance appearance;
        bool darkTemplate;
    } cases[] = {{Appearance::aqua, true}, {Appearance::darkAqua, false}};
    for (const Case& c : cases) {
        setAppearance(c.appearance);
        // Windows and the duck's drawing read the application's palette: it follows too.
        EXPECT_EQ(QApplication::palette().color(QPalette::Window).lightness() < 128, !c.darkTemplate);
        const QImage shot = bar();
        const QColor t = shot.pixelColor(rectOf(*item).center());
        // A point at the far left, away from the items at the right end, stands for the bare bar.
        const QColor background = shot.pixelColor(2, 2);
        if (c.darkTemplate) {
            EXPECT_LT(t.lightness(), 70) << "template on the light bar";
            EXPECT_GT(background.lightness(), 200);
        } else {
            EXPECT_GT(t.lightness(), 200) << "template on the dark bar";
            EXPECT_LT(background.lightness(), 70);
        }
        const QColor red = shot.pixelColor(rectOf(*coloured).center());
        EXPECT_GT(red.red(), 200);
        EXPECT_LT(red.green(), 60) << "an image that is no template keeps its colours";
    }
    // The newest item stands to the left of the older one, at the bar's right end.
    EXPECT_LT(rectOf(*coloured).right(), rectOf(*item).left() + 1);
    // QRect::right() is left + width - 1. With a bar 1000 wide and a margin of 10, an item that
    // ends at the margin has right 989, just over the bound of 988.
    EXPECT_GT(rectOf(*item).right(), qt->menuBar().width() - MenuBarWindow::rightMargin - 2);
}

TEST_F(QtRenderTest, TheTitleStandsLeftOfAnImagePlacedRightAndFramesAreOnScreen) {
    auto item = StatusBar::system().statusItem(StatusItem::variableLength);
    item->button()->setImage(square(false, QColor(20, 160, 40)));
    item->button()->setImagePosition(ImagePosition::imageOnly);
    // The width without a title is the baseline for both comparisons below.
    const int imageOnlyWidth = rectOf(*item).width();
    item->button()->setTitle("look at you go ");
    EXPECT_EQ(rectOf(*item).width(), imageOnlyWidth) << "image only shows no title";
    item->button()->setImagePosition(ImagePosition::imageRight);
    const QRect r = rectOf(*item);
    ASSERT_GT(r.width(), imageOnlyWidth + 40);

    const QImage shot = bar();
    // -1 means not found yet. The scan goes column by column from the left, so the first hit is
    // the leftmost one.
    int firstInk = -1, firstGreen = -1;
    for (int x = r.left(); x <= r.right(); ++x)
        for (int y = 0; y < r.height(); ++y) {
            const QColor c = shot.pixelColor(x, y);
            // The green square counts as ink too: its lightness is (160 + 20) / 2 = 90. Without
            // dark text in front, both searches would stop at the same column and the 40 pixel
            // lead below would fail.
            if (firstInk < 0 && c.lightness() < 100) firstInk = x;
            if (firstGreen < 0 && c.green() > 140 && c.red() < 60) firstGreen = x;
        }
    ASSERT_GE(firstInk, 0);
    ASSERT_GE(firstGreen, 0);
    EXPECT_LT(firstInk + 40, firstGreen) << "the text leads, the duck follows";

    const Rect frame = item->button()->frame();
    EXPECT_EQ(frame.y, 0);
    EXPECT_EQ(frame.height, MenuBarWindow::height);
    EXPECT_EQ(frame.width, r.width());
    EXPECT_EQ(item->button()->bounds(), (Rect{0, 0, frame.width, frame.height}));
}

TEST_F(QtRenderTest, AnImageThatCannotBeDrawnLeavesTheButtonEmpty) {
    auto item = StatusBar::system().statusItem(StatusItem::variableLength);
    item->button()->setImagePosition(ImagePosition::imageOnly);
    // The return type has to be written out, because a body that just throws would be deduced as
    // void. The exception must stay inside the painting, or grabbing the bar would end the test.
    item->button()->setImage(std::make_shared<Image>(Size{22, 22}, true, [](double) -> QImage {
        throw std::runtime_error("no drawing context");
    }));
    const QImage shot = bar();
    const QRect r = rectOf(*item);
    const QColor background = shot.pixelColor(2, 2);
    // The item still has its rectangle, but its pixels must equal the bare bar's. ASSERT stops at
    // the first wrong pixel instead of reporting hundreds.
    for (int x = r.left(); x <= r.right(); ++x)
        for (int y = 0; y < r.height(); ++y) ASSERT_EQ(shot.pixelColor(x, y), background) << x << "," << y;
}

TEST_F(QtRenderTest, APressOnAButtonWithoutAMenuRunsItsAction) {
    auto item = StatusBar::system().statusItem(StatusItem::variableLength);
    item->button()->setTitle("Duck");
    int clicks = 0;
    item->button()->setAction([&] { ++clicks; });
    const QPointF at = rectOf(*item).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, qt->menuBar().mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // sendEvent delivers before it returns, so the count can be read at once. No release follows:
    // the press alone runs the action.
    QApplication::sendEvent(&qt->menuBar(), &press);
    EXPECT_EQ(clicks, 1);
    QMouseEvent elsewhere(QEvent::MouseButtonPress, QPointF(3, 3), qt->menuBar().mapToGlobal(QPointF(3, 3)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&qt->menuBar(), &elsewhere);
    EXPECT_EQ(clicks, 1);
}

std::shared_ptr<Menu> threeRows() {
    auto menu = Menu::make();
    for (const char* t : {"First", "Second", "Third"}) menu->addItem(MenuItem::make(t, [](MenuItem&) {}));
    return menu;
}

TEST_F(QtRenderTest, AHiddenRowTakesNoSpace) {
    auto menu = threeRows();
    const QImage all = MenuWindow::renderMenu(menu);
    menu->itemAtIndex(1)->setHidden(true);
    const QImage fewer = MenuWindow::renderMenu(menu);
    EXPECT_EQ(all.height() - fewer.height(), MenuWindow::rowHeight);

    auto separator = MenuItem::separatorItem();
    // The order is now First, separator, Second (still hidden), Third.
    menu->insertItem(separator, 1);
    const int withSeparator = MenuWindow::renderMenu(menu).height();
    separator->setHidden(true);
    EXPECT_EQ(withSeparator - MenuWindow::renderMenu(menu).height(), MenuWindow::separatorHeight);

    // The third row now stands where the second was.
    MenuWindow window(menu, nullptr);
    // Two of the four items are hidden by now, so First and Third remain; the size is asserted
    // before rows[1] is read.
    const auto rows = window.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].item->title(), "Third");
    EXPECT_EQ(rows[1].rect.top(), MenuWindow::verticalPadding + MenuWindow::rowHeight);
}

TEST_F(QtRenderTest, AnAttributedRowsGlyphHasItsColourAndItsTextTheLabelColour) {
    auto menu = Menu::make();
    // The plain title is empty, so the ink found below has to come from the attributed one.
    auto row = MenuItem::make("", [](MenuItem&) {});
    row->setAttributedTitle(AttributedString("●  ", Font::menuFont(0), Color::systemGreenColor())
                                .append("On", Font::menuFont(0), Color::labelColor()));
    menu->addItem(row);
    for (Appearance a : {Appearance::aqua, Appearance::darkAqua}) {
        setAppearance(a);
        const QImage shot = MenuWindow::renderMenu(menu);
        // Resolved anew for the appearance in turn, as a system colour may differ between light
        // and dark. The tolerance of 12 per channel below allows for rounding and blending.
        const QColor want = QColor::fromRgbF(float(Color::systemGreenColor().resolved(a).red),
                                             float(Color::systemGreenColor().resolved(a).green),
                                             float(Color::systemGreenColor().resolved(a).blue));
        bool glyphGreen = false, textInk = false;
        const int top = MenuWindow::verticalPadding, bottom = top + MenuWindow::rowHeight;
        for (int y = top; y < bottom; ++y) {
            // The glyph is looked for in the first 14 columns and the words from column 24 on; the
            // gap between keeps one from being taken for the other.
            for (int x = MenuWindow::leftInset; x < MenuWindow::leftInset + 14; ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - want.red()) < 12 && std::abs(c.green() - want.green()) < 12 &&
                    std::abs(c.blue() - want.blue()) < 12)
                    glyphGreen = true;
            }
            for (int x = MenuWindow::leftInset + 24; x < shot.width() - MenuWindow::rightInset; ++x) {
                const QColor c = shot.pixelColor(x, y);
                const bool ink = a == Appearance::aqua ? c.lightness() < 70 : c.lightness() > 190;
                // Low saturation keeps the green glyph's colour from passing as label text.
                if (ink && c.saturation() < 40) textInk = true;
            }
        }
        EXPECT_TRUE(glyphGreen) << (a == Appearance::aqua ? "light" : "dark");
        EXPECT_TRUE(textInk) << (a == Appearance::aqua ? "light" : "dark");
    }
}

TEST_F(QtRenderTest, KeyEquivalentsReadAsThePlatformWritesThem) {
    struct Case {
        std::string key;
        // A set of bits, so the order they are written in here does not matter; the text has its
        // own order: control, option, shift, command, then the key as a capital.
        unsigned mask;
        std::string text;
    } cases[] = {
        {"q", modifierCommand, "⌘Q"},
        {",", modifierCommand, "⌘,"},
        {"s", modifierCommand | modifierShift, "⇧⌘S"},
        {"k", modifierCommand | modifierOption | modifierControl, "⌃⌥⌘K"},
        {"", modifierCommand, ""},
    };
    for (const Case& c : cases) {
        auto item = MenuItem::make("x", nullptr, c.key);
        item->setKeyEquivalentModifierMask(c.mask);
        EXPECT_EQ(keyEquivalentText(*item), c.text) << c.key;
    }
    // The menu is wide enough for them.
    auto menu = Menu::make();
    menu->addItem(MenuItem::make("Quit Tovrel", [](MenuItem&) {}, "q"));
    const int withKey = MenuWindow::renderMenu(menu).width();
    // The title stays the same, so the width lost is the room the shortcut took.
    menu->itemAtIndex(0)->setKeyEquivalent("");
    EXPECT_GT(withKey, MenuWindow::renderMenu(menu).width());
}

}  // namespace
