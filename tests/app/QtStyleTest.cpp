// The application's style (platform/ui/QtStyle.h) on real widgets, in light and dark, checked on
// their geometry and pixels: scroll bars without arrow buttons, a default button of the same size
// as the buttons beside it, pop-up buttons with the double chevron, and a focus ring in the accent
// colour that the keyboard puts around a control (never the first control a window gives the
// focus to by itself).

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtAlert.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtStyle.h"
#include "platform/ui/QtUI.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"
#include "tests/app/support/UiTestEnv.h"
#include "windows/Controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using ui::Appearance;

class QtStyleTest : public ::testing::Test {
protected:
    QtStyleTest() {
        uitest::qtApp();
        qt = std::make_unique<ui::QtUI>(ui::QtUI::Options{.driveRunLoop = false, .showMenuBar = false});
    }

    // Runs `check` in the light appearance and then in the dark one.
    static void inEachAppearance(const std::function<void(Appearance)>& check) {
        for (Appearance a : {Appearance::aqua, Appearance::darkAqua}) {
            SCOPED_TRACE(a == Appearance::darkAqua ? "dark" : "light");
            sim::Machine::update([&](sim::Json& state) { sim::SessionState::setAppearance(state, a); });
            ui::Application::shared().refreshAppearance();
            check(a);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    static void showActive(QWidget& w) {
        w.move(ui::qt::visibleFrame(w.screen()).topLeft() + QPoint(20, 20));
        w.show();
        w.activateWindow();
        ASSERT_TRUE(uitest::spinQt([&] { return w.isActiveWindow(); }));
    }
    // The widget's rectangle in `window`'s picture, which is drawn at one pixel a point.
    static QRect in(const QWidget& window, const QWidget& w) { return {w.mapTo(&window, QPoint(0, 0)), w.size()}; }

    uitest::SessionEnv env;
    std::unique_ptr<ui::QtUI> qt;
};

// A scroll bar is all track: at the top of its range the thumb starts at the bar's top edge, at the
// end it ends at the bottom edge, and a press at either end hits the track, never a step button.
TEST_F(QtStyleTest, ScrollBarsHaveNoArrowButtons) {
    inEachAppearance([&](Appearance a) {
        QScrollArea area;
        area.setWidget(new QLabel(QString("A row\n").repeated(60)));
        area.resize(200, 150);
        showActive(area);
        QScrollBar& bar = *area.verticalScrollBar();
        ASSERT_GT(bar.maximum(), 0);
        const QColor thumb = ui::qt::chrome(a).scrollThumb;
        for (const int value : {bar.minimum(), bar.maximum()}) {
            bar.setValue(value);
            const QStyleOptionSlider option = ui::qt::Style::optionOf(bar);
            const QStyle& style = *bar.style();
            for (auto sc : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine})
                EXPECT_TRUE(style.subControlRect(QStyle::CC_ScrollBar, &option, sc, &bar).isEmpty());
            for (const QPoint end : {QPoint(bar.width() / 2, 1), QPoint(bar.width() / 2, bar.height() - 2)}) {
                const auto hit = style.hitTestComplexControl(QStyle::CC_ScrollBar, &option, end, &bar);
                EXPECT_NE(hit, QStyle::SC_ScrollBarAddLine);
                EXPECT_NE(hit, QStyle::SC_ScrollBarSubLine);
            }
            const QRect slider = style.subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
            if (value == bar.minimum()) EXPECT_EQ(slider.top(), 0);
            else EXPECT_EQ(slider.bottom(), bar.height() - 1);
            // On the pixels: the thumb's colour where a Fusion bar draws its arrow buttons.
            const QImage image = bar.grab().toImage();
            const QPoint end(bar.width() / 2, value == bar.minimum() ? 6 : bar.height() - 7);
            EXPECT_EQ(image.pixelColor(end).rgb(), thumb.rgb()) << "value " << value;
        }
    });
}

// The default button is drawn in the accent colour on the very bezel of the buttons beside it: the
// same size hint, and the same rectangle of drawn pixels in its own frame.
TEST_F(QtStyleTest, TheDefaultButtonIsTheSizeOfItsNeighbours) {
    inEachAppearance([&](Appearance a) {
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        auto* plain = new QPushButton("Cancel");
        auto* chosen = new QPushButton("Cancel");
        chosen->setDefault(true);
        row->addWidget(plain);
        row->addWidget(chosen);
        showActive(window);
        ASSERT_TRUE(chosen->isDefault());
        EXPECT_EQ(chosen->sizeHint(), plain->sizeHint());
        EXPECT_EQ(chosen->size(), plain->size());
        const QImage image = window.grab().toImage();
        const QRgb background = image.pixel(1, 1);
        auto drawn = [&](const QWidget& button) {
            QRect box;
            const QRect r = in(window, button);
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (image.pixel(x, y) != background) box |= QRect(x - r.left(), y - r.top(), 1, 1);
            return box;
        };
        const QRect bezel = drawn(*plain);
        EXPECT_FALSE(bezel.isEmpty());
        EXPECT_EQ(drawn(*chosen), bezel);
        const QColor accent = ui::qt::chrome(a).controlAccent;
        const QPoint inside = in(window, *chosen).topLeft() + QPoint(bezel.left() + 4, bezel.center().y());
        EXPECT_EQ(image.pixelColor(inside).rgb(), accent.rgb()) << "the default button's accent fill";
    });
}

// A pop-up button ends in the double chevron: white strokes above and below the middle of an
// accent square, in place of a combo box's single arrow.
TEST_F(QtStyleTest, APopUpButtonEndsInADoubleChevronOnTheAccent) {
    inEachAppearance([&](Appearance a) {
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        auto* popup = new QComboBox;
        popup->addItems({"5 min", "15 min"});
        row->addWidget(popup);
        showActive(window);
        QStyleOptionComboBox option;
        option.initFrom(popup);
        option.subControls = QStyle::SC_All;
        const QRect square = popup->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, popup);
        ASSERT_GT(square.height(), 8);
        const QImage image = popup->grab().toImage();
        const QColor accent = ui::qt::chrome(a).controlAccent;
        int accentPixels = 0, whiteAbove = 0, whiteBelow = 0;
        for (int y = square.top(); y <= square.bottom(); ++y)
            for (int x = square.left(); x <= square.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.rgb() == accent.rgb()) ++accentPixels;
                if (c.red() > 230 && c.green() > 230 && c.blue() > 230) ++(y < square.center().y() ? whiteAbove : whiteBelow);
            }
        EXPECT_GT(accentPixels, square.width() * square.height() / 3);
        EXPECT_GT(whiteAbove, 2) << "the upper chevron";
        EXPECT_GT(whiteBelow, 2) << "the lower chevron";
    });
}

// The first control that a window focuses by itself shows no ring; Tab and Backtab put a ring in
// the accent colour around the control they focus (a check box's box, a button's and a pop-up
// button's bezel), and the ring goes with the focus.
TEST_F(QtStyleTest, TheKeyboardPutsAFocusRingInTheAccentColourAroundTheControl) {
    inEachAppearance([&](Appearance) {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(16, 16, 16, 16);
        auto* box = new QCheckBox("Launch at Login");
        auto* button = new QPushButton("Set up");
        auto* popup = new QComboBox;
        popup->addItems({"5%", "10%"});
        for (QWidget* w : std::initializer_list<QWidget*>{box, button, popup}) column->addWidget(w, 0, Qt::AlignLeft);
        showActive(window);

        auto ringed = [&] { return uitest::ringedControl(window); };
        // The accent's blue, measured two points outside the control's left edge at its middle
        // (a check box: its box's), past the gap between the ring and the edge.
        auto ringShowsLeftOf = [&](QWidget& control) {
            QRect r = in(window, control);
            if (auto* check = qobject_cast<QCheckBox*>(&control)) {
                QStyleOptionButton option;
                option.initFrom(check);
                r = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check).translated(r.topLeft());
            }
            const QColor c = window.grab().toImage().pixelColor(r.left() - 2, r.center().y());
            return c.blue() - c.red() > 60 && c.blue() - c.green() > 30;
        };

        ASSERT_TRUE(uitest::spinQt([&] { return QApplication::focusWidget() != nullptr; }));
        QWidget* first = QApplication::focusWidget();
        EXPECT_EQ(ringed(), nullptr) << "the focus a window gives by itself shows no ring";
        EXPECT_FALSE(ringShowsLeftOf(*first));

        for (QWidget* next : std::initializer_list<QWidget*>{box, button, popup}) {
            SCOPED_TRACE(next->metaObject()->className());
            do {
                QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
                ASSERT_TRUE(window.isAncestorOf(QApplication::focusWidget()));
            } while (QApplication::focusWidget() != next);
            EXPECT_EQ(ringed(), next);
            EXPECT_TRUE(ringShowsLeftOf(*next));
        }
        QTest::keyClick(window.windowHandle(), Qt::Key_Backtab);
        EXPECT_EQ(QApplication::focusWidget(), button);
        EXPECT_EQ(ringed(), button);
        EXPECT_TRUE(ringShowsLeftOf(*button));
        EXPECT_FALSE(ringShowsLeftOf(*popup)) << "the ring went with the focus";
    });
}

double luminance(QRgb c) {
    auto channel = [](int v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The ring reads at 3:1 or more against the colours on either side of it, in light and dark, around
// a ticked box (the accent inside), the default button (the accent fill) and a pop-up button;
// measured on the rendered window along the middle of the control's leading side: the ring is the
// run of pixels that stands out most from the window's background there.
TEST_F(QtStyleTest, TheFocusRingReadsAtThreeToOneAgainstItsNeighbours) {
    inEachAppearance([&](Appearance a) {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(16, 16, 16, 16);
        auto* box = new QCheckBox("Launch at Login");
        box->setChecked(true);
        auto* button = new QPushButton("Let's go");
        button->setDefault(true);
        auto* popup = new QComboBox;
        popup->addItems({"5%", "10%"});
        for (QWidget* w : std::initializer_list<QWidget*>{box, button, popup}) column->addWidget(w, 0, Qt::AlignLeft);
        showActive(window);
        for (QWidget* control : std::initializer_list<QWidget*>{box, button, popup}) {
            SCOPED_TRACE(control->metaObject()->className());
            do {
                QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
            } while (QApplication::focusWidget() != control);
            ASSERT_EQ(uitest::ringedControl(window), control);
            QRect r = in(window, *control);
            if (auto* check = qobject_cast<QCheckBox*>(control)) {
                QStyleOptionButton option;
                option.initFrom(check);
                r = check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check).translated(r.topLeft());
            }
            const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
            const int y = r.center().y();
            const QRgb outside = image.pixel(r.left() - 8, y);
            EXPECT_EQ(QColor(outside), window.palette().color(QPalette::Window)) << "the window's background";
            int ring = r.left() - 6;
            for (int x = r.left() - 6; x <= r.left() + 1; ++x)
                if (contrast(image.pixel(x, y), outside) > contrast(image.pixel(ring, y), outside)) ring = x;
            const QRgb colour = image.pixel(ring, y);
            int first = ring, last = ring;
            while (image.pixel(first - 1, y) == colour) --first;
            while (image.pixel(last + 1, y) == colour) ++last;
            EXPECT_EQ(QColor(colour), ui::qt::chrome(a).focusRing) << "the ring's own colour, whole";
            EXPECT_GE(last - first + 1, 2) << "at least two pixels wide";
            const QRgb before = image.pixel(first - 1, y), after = image.pixel(last + 1, y);
            EXPECT_GE(contrast(colour, before), 3.0) << QColor(colour).name().toStdString() << " against "
                                                     << QColor(before).name().toStdString() << " outside it";
            EXPECT_GE(contrast(colour, after), 3.0) << QColor(colour).name().toStdString() << " against "
                                                    << QColor(after).name().toStdString() << " inside it";
        }
    });
}

// The ring shows only while the keyboard steers: a click anywhere ends it, though the focus stays;
// a click that hides the focused control (a page switched away, as a tab does) hands the focus on
// without a ring; Tab brings it back.
TEST_F(QtStyleTest, AClickEndsTheRingAndTheFocusAClickMovesShowsNone) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(16, 16, 16, 16);
    auto* pages = new QStackedWidget;
    auto* first = new QWidget;
    auto* firstColumn = new QVBoxLayout(first);
    auto* box = new QCheckBox("Trusted");
    firstColumn->addWidget(box);
    auto* second = new QWidget;
    auto* secondColumn = new QVBoxLayout(second);
    auto* segment = new QPushButton("Off");
    secondColumn->addWidget(segment);
    pages->addWidget(first);
    pages->addWidget(second);
    auto* tab = new QPushButton("General");
    QObject::connect(tab, &QPushButton::clicked, pages, [pages, second] { pages->setCurrentWidget(second); });
    auto* label = new QLabel("Activity Sources");
    column->addWidget(tab);
    column->addWidget(label);
    column->addWidget(pages);
    showActive(window);
    auto clickOn = [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2)); };

    do {
        QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
    } while (QApplication::focusWidget() != box);
    EXPECT_EQ(uitest::ringedControl(window), box);
    clickOn(label);
    EXPECT_EQ(QApplication::focusWidget(), box) << "a click leaves the focus where it was";
    EXPECT_EQ(uitest::ringedControl(window), nullptr) << "and ends the ring";
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));  // on its box
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(uitest::ringedControl(window), nullptr) << "a tick by mouse shows none";

    clickOn(tab);
    ASSERT_EQ(pages->currentWidget(), second);
    ASSERT_TRUE(uitest::spinQt([&] { return QApplication::focusWidget() && QApplication::focusWidget() != box; }));
    EXPECT_EQ(uitest::ringedControl(window), nullptr)
        << "the focus handed on from the hidden box, to " << QApplication::focusWidget()->metaObject()->className();
    QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
    EXPECT_NE(uitest::ringedControl(window), nullptr);
    EXPECT_EQ(uitest::ringedControl(window), QApplication::focusWidget()) << "Tab brings it back";
}

// The ring around a segment reaches over the segment beside it: where that one is the selected
// segment, in the accent colour, a gap of the background keeps the ring apart from it, so the ring
// reads at 3:1 or more there too. Measured along the middle of the focused segment's trailing side.
TEST_F(QtStyleTest, TheRingOnASegmentKeepsAGapOfTheBackgroundFromTheSelectedOneBesideIt) {
    inEachAppearance([&](Appearance a) {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(16, 16, 16, 16);
        auto* before = new QCheckBox("Keep screen on");
        auto* mode = new windowkit::SegmentedControl({"Off", "On", "Auto"});
        mode->setSelectedSegment(1);
        column->addWidget(before, 0, Qt::AlignLeft);
        column->addWidget(mode, 0, Qt::AlignLeft);
        showActive(window);
        do {
            QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        } while (QApplication::focusWidget() != mode);
        QTest::keyClick(window.windowHandle(), Qt::Key_Left);
        QWidget* off = mode->segment(0);
        ASSERT_EQ(uitest::ringedControl(window), off);
        const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect r = in(window, *off);
        const int y = r.center().y();
        const QColor ringColour = ui::qt::chrome(a).focusRing;
        int first = r.right() + 1;
        while (first < r.right() + 8 && QColor(image.pixel(first, y)) != ringColour) ++first;
        ASSERT_LT(first, r.right() + 8) << "the ring beside the segment";
        int last = first;
        while (QColor(image.pixel(last + 1, y)) == ringColour) ++last;
        EXPECT_GE(last - first + 1, 2) << "at least two pixels wide";
        const QRgb inside = image.pixel(first - 1, y), outside = image.pixel(last + 1, y);
        EXPECT_GE(contrast(ringColour.rgb(), inside), 3.0) << QColor(inside).name().toStdString() << " inside it";
        EXPECT_GE(contrast(ringColour.rgb(), outside), 3.0)
            << QColor(outside).name().toStdString() << " between it and the selected segment";
        EXPECT_EQ(QColor(outside), window.palette().color(QPalette::Window)) << "a gap of the background";
    });
}

// An alert run from a button the keyboard reached leaves the ring back on that button when it is
// answered, whatever keys it was given: none but its way out, or Tab first (which moves the ring
// inside the alert), with a "Cancel" and with its one button.
TEST_F(QtStyleTest, TheRingIsBackOnTheWindowUnderAnAlertOnceItIsAnswered) {
    struct Case {
        const char* what;
        std::vector<std::string> buttons;
        int tabs;
        Qt::Key answer;
    } cases[] = {
        {"Escape", {"Uninstall", "Cancel"}, 0, Qt::Key_Escape},
        {"Tab, then Escape", {"Uninstall", "Cancel"}, 1, Qt::Key_Escape},
        {"Tab twice, then Escape", {"Uninstall", "Cancel"}, 2, Qt::Key_Escape},
        {"one button, Tab, then Return", {}, 1, Qt::Key_Return},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(16, 16, 16, 16);
        auto* box = new QCheckBox("Launch at Login");
        auto* button = new QPushButton("Uninstall Helper");
        column->addWidget(box, 0, Qt::AlignLeft);
        column->addWidget(button, 0, Qt::AlignLeft);
        bool answered = false;
        QObject::connect(button, &QPushButton::clicked, button, [&] {
            ui::Alert alert;
            alert.setMessageText("Uninstall the Helper?");
            for (const auto& title : c.buttons) alert.addButton(title);
            QTimer::singleShot(0, [&] {
                ASSERT_TRUE(ui::AlertDialog::current());
                QWidget* dialog = ui::AlertDialog::current();
                ASSERT_TRUE(uitest::spinQt([&] { return dialog->isActiveWindow(); }));
                for (int i = 0; i < c.tabs; ++i) QTest::keyClick(dialog->windowHandle(), Qt::Key_Tab);
                if (c.tabs > 0) EXPECT_EQ(uitest::ringedControl(*dialog), QApplication::focusWidget());
                QTest::keyClick(dialog->windowHandle(), c.answer);
            });
            alert.runModal();
            answered = true;
        });
        showActive(window);
        do {
            QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        } while (QApplication::focusWidget() != button);
        ASSERT_EQ(uitest::ringedControl(window), button);
        QTest::keyClick(window.windowHandle(), Qt::Key_Space);
        ASSERT_TRUE(uitest::spinQt([&] { return answered && window.isActiveWindow(); }));
        EXPECT_EQ(QApplication::focusWidget(), button);
        EXPECT_TRUE(uitest::spinQt([&] { return uitest::ringedControl(window) == button; })) << "the ring is back";
    }
}

}  // namespace
