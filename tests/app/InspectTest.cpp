// What tovrel-shots finds wrong on a screen (app/shots/Inspect.h), shown on small windows that have
// each fault: a wrapped label cut short, rows left hidden by a refresh of a panel on screen, text
// and control edges with too little contrast in the colours that once had them; and a window
// without faults, in the application's own style and palettes, in which nothing is found.

#include "app/shots/Inspect.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/QtUI.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"
#include "tests/app/support/UiTestEnv.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace {

using ui::Appearance;

bool mentions(const std::vector<std::string>& found, const std::string& what) {
    for (const auto& f : found)
        if (f.find(what) != std::string::npos) return true;
    return false;
}

std::string all(const std::vector<std::string>& found) {
    std::string text;
    for (const auto& f : found) text += f + "\n";
    return text;
}

class InspectTest : public ::testing::Test {
protected:
    InspectTest() { uitest::qtApp(); }

    // A window with a column of views, shown offscreen at `width`.
    std::unique_ptr<QWidget> window(int width = 260) {
        auto w = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(w.get());
        column->setContentsMargins(12, 12, 12, 12);
        w->setFixedWidth(width);
        return w;
    }
    // Shown below the menu bar, where a window of the application stands.
    static void show(QWidget& w) {
        w.move(ui::qt::visibleFrame(w.screen()).topLeft() + QPoint(10, 10));
        w.show();
        QApplication::processEvents();
    }
    static void setAppearance(Appearance a) {
        sim::Machine::update([&](sim::Json& state) { sim::SessionState::setAppearance(state, a); });
        ui::Application::shared().refreshAppearance();
    }

    uitest::SessionEnv env;
};

TEST(ContrastRatioTest, AsWcagDefinesIt) {
    EXPECT_NEAR(shots::contrastRatio(0x000000, 0xffffff), 21.0, 0.01);
    EXPECT_NEAR(shots::contrastRatio(0xffffff, 0xffffff), 1.0, 0.001);
    EXPECT_NEAR(shots::contrastRatio(0x767676, 0xffffff), 4.54, 0.01);  // the grey that just passes
    EXPECT_NEAR(shots::contrastRatio(0xffffff, 0x007aff), 4.02, 0.01);
}

TEST_F(InspectTest, AWrappedLabelShorterThanItsTextIsCutOff) {
    auto w = window();
    auto* label = new QLabel("Tovrel is still watching observed Activity Sources like model servers and app workflow "
                             "signals. Reported CLI sources may not report activity until the hook connection succeeds.");
    label->setObjectName("informativeText");
    label->setWordWrap(true);
    w->layout()->addWidget(label);
    show(*w);
    EXPECT_FALSE(mentions(shots::inspect(*w), "informativeText")) << all(shots::inspect(*w));
    // Squeezed to the height of another wrap.
    label->setFixedHeight(label->heightForWidth(label->width()) / 2);
    QApplication::processEvents();
    EXPECT_TRUE(mentions(shots::inspect(*w), "informativeText: text cut off")) << all(shots::inspect(*w));
}

TEST_F(InspectTest, RowsAddedToAPanelOnScreenThatTakeNoRoomAreFound) {
    auto w = window();
    w->layout()->addWidget(new QLabel("Activity Sources"));
    show(*w);
    const int before = w->height();
    // A refresh that adds its rows to the root on screen without showing them, and sizes the
    // window by what it counted.
    for (const char* name : {"card", "napLine"}) {
        auto* row = new QLabel(name);
        row->setObjectName(name);
        w->layout()->addWidget(row);
    }
    w->setFixedHeight(before);
    const auto found = shots::inspect(*w);
    EXPECT_TRUE(mentions(found, "card: left hidden")) << all(found);
    QApplication::processEvents();  // the event loop shows them later: then they need room it does not have
    EXPECT_TRUE(mentions(shots::inspect(*w), "its content needs")) << all(shots::inspect(*w));
}

// A card's detail cut inside a field, left without a field that no ellipsis stands for, or wrapped
// onto a second line, is found, and so is a character no family of a label's font can draw; a
// detail whose left-out fields each stand as an ellipsis is not. So is a window or panel reaching past the screen's visible frame: under the menu bar, or
// beyond the screen's bottom edge.
TEST_F(InspectTest, ADetailCutInsideABoxedCharacterAndAWindowOffTheVisibleFrameAreFound) {
    auto w = window();
    const QString whole = QString::fromUtf8("running  ·  heartbeat 3s ago  ·  2 tools");
    auto* detail = new QLabel(QString::fromUtf8("running  ·  2 tools"));
    detail->setObjectName("detail");
    detail->setFont(ui::qt::toQFont(ui::Font::systemFont(11)));
    detail->setProperty("text", detail->text());
    detail->setProperty("wholeText", whole);
    w->layout()->addWidget(detail);
    auto* boxed = new QLabel(QString::fromUcs4(U"~/\U00000378"));  // a code point no font assigns
    boxed->setObjectName("boxed");
    boxed->setFont(ui::qt::toQFont(ui::Font::systemFont(13)));
    w->layout()->addWidget(boxed);
    show(*w);
    const QRect visible = ui::qt::visibleFrame(w->screen());
    auto found = shots::inspect(*w);
    EXPECT_TRUE(mentions(found, "detail: cut other than at a field")) << all(found);
    EXPECT_TRUE(mentions(found, "boxed: no glyph for U+0378")) << all(found);
    EXPECT_FALSE(mentions(found, "visible frame")) << all(found);

    boxed->setText(QString::fromUtf8("~/プロジェクト 🦆"));
    struct Case {
        const char* shown;
        bool fault;
    };
    for (const Case& k : {Case{"running  ·  heartbeat 3s ago  ·  2 tools", false},
                          Case{"running  ·  …  ·  2 tools", false}, Case{"running  ·  …", false},
                          Case{"runn…", false}, Case{"running  ·  heartbeat 3s ago  ·  2 t…", true},
                          Case{"running  ·  heartbeat 3s ago  ·  …  ·  2 tools", true},
                          Case{"…  ·  2 tools", true}, Case{"running  ·  2 tools  ·  …", true}}) {
        const QString shown = QString::fromUtf8(k.shown);
        detail->setText(shown);
        detail->setProperty("text", shown);
        QApplication::processEvents();
        found = shots::inspect(*w);
        EXPECT_EQ(mentions(found, "detail:"), k.fault) << k.shown << "\n" << all(found);
        EXPECT_FALSE(mentions(found, "boxed:")) << all(found);
    }
    detail->setFixedHeight(2 * QFontMetrics(detail->font()).height());
    QApplication::processEvents();
    EXPECT_TRUE(mentions(shots::inspect(*w), "detail: wraps")) << all(shots::inspect(*w));
    detail->setFixedHeight(QFontMetrics(detail->font()).height());

    for (const QPoint at : {QPoint(visible.left() + 10, visible.top() - 10), QPoint(visible.left() + 10, visible.bottom() - 5)}) {
        w->move(at);
        QApplication::processEvents();
        found = shots::inspect(*w);
        EXPECT_TRUE(mentions(found, "lies outside the screen's visible frame")) << at.y() << "\n" << all(found);
        EXPECT_FALSE(mentions(found, "cut off")) << all(found);
    }
}

// An open menu of the simulated Mac reaching under the menu bar is found as well.
TEST_F(InspectTest, AnOpenMenuOffTheVisibleFrameIsFound) {
    ui::QtUI qt(ui::QtUI::Options{.driveRunLoop = false, .showMenuBar = false});
    auto menu = ui::Menu::make();
    menu->addItem(ui::MenuItem::make("Settings…", [](ui::MenuItem&) {}));
    std::vector<std::string> inPlace, underTheBar;
    QTimer::singleShot(0, [&] {
        ui::MenuSession* session = ui::MenuSession::current();
        ASSERT_TRUE(session && !session->windows().empty());
        ui::MenuWindow& window = *session->windows().front();
        inPlace = shots::inspectMenu(window);
        window.move(window.x(), ui::qt::visibleFrame(window.screen()).top() - 8);
        underTheBar = shots::inspectMenu(window);
        session->finish(nullptr);
    });
    const QRect visible = ui::qt::visibleFrame(QGuiApplication::primaryScreen());
    menu->popUp(ui::Rect{double(visible.left() + 40), double(visible.top() + 40), 20, 20});
    EXPECT_TRUE(inPlace.empty()) << all(inPlace);
    EXPECT_TRUE(mentions(underTheBar, "lies outside the screen's visible frame")) << all(underTheBar);
}

// The colours the windows once had, under the plain Fusion style: each fault is found.
TEST_F(InspectTest, TheOldFaultsOfContrastAreFound) {
    std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    {
        auto w = window();
        w->setStyle(fusion.get());
        auto* button = new QPushButton("Connect");
        button->setObjectName("button0");
        button->setStyle(fusion.get());
        button->setDefault(true);
        QPalette p = button->palette();
        p.setColor(QPalette::Button, QColor(0, 122, 255));
        p.setColor(QPalette::ButtonText, Qt::white);
        button->setPalette(p);
        w->layout()->addWidget(button);
        show(*w);
        EXPECT_TRUE(mentions(shots::inspect(*w), "button0: text contrast")) << all(shots::inspect(*w));
    }
    {
        auto w = window();
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(50, 50, 52));
        dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
        dark.setColor(QPalette::Base, QColor(30, 30, 32));
        dark.setColor(QPalette::Button, QColor(90, 90, 94));
        w->setPalette(dark);
        w->setAutoFillBackground(true);
        auto* box = new QCheckBox("Launch at Login");
        box->setObjectName("loginCheck");
        box->setStyle(fusion.get());
        w->layout()->addWidget(box);
        show(*w);
        EXPECT_TRUE(mentions(shots::inspect(*w), "loginCheck: check box edge contrast")) << all(shots::inspect(*w));
    }
    {
        auto w = window();
        QPalette light;
        light.setColor(QPalette::Window, QColor(236, 236, 236));
        light.setColor(QPalette::Button, QColor(255, 255, 255));
        light.setColor(QPalette::Base, QColor(255, 255, 255));
        w->setPalette(light);
        auto* scroll = new QScrollArea;
        scroll->setObjectName("sourceListScroll");
        scroll->setStyle(fusion.get());
        scroll->verticalScrollBar()->setStyle(fusion.get());
        scroll->verticalScrollBar()->setObjectName("sourceListScrollBar");
        auto* rows = new QLabel(QString("A row\n").repeated(30));
        scroll->setWidget(rows);
        scroll->setFixedHeight(120);
        w->layout()->addWidget(scroll);
        show(*w);
        EXPECT_TRUE(mentions(shots::inspect(*w), "sourceListScrollBar: scroll thumb contrast")) << all(shots::inspect(*w));
    }
}

// The same controls in the application's style and palettes, in light and in dark: nothing to find.
TEST_F(InspectTest, TheApplicationsOwnControlsPassInBothAppearances) {
    ui::QtUI qt(ui::QtUI::Options{.driveRunLoop = false, .showMenuBar = false});
    for (Appearance a : {Appearance::aqua, Appearance::darkAqua}) {
        setAppearance(a);
        auto w = window();
        auto* button = new QPushButton("Connect");
        button->setDefault(true);
        w->layout()->addWidget(button);
        w->layout()->addWidget(new QPushButton("Not Now"));
        w->layout()->addWidget(new QCheckBox("Launch at Login"));
        auto* ticked = new QCheckBox("Don't Die");
        ticked->setChecked(true);
        w->layout()->addWidget(ticked);
        auto* popup = new QComboBox;
        popup->addItems({"5 min", "15 min"});
        w->layout()->addWidget(popup);
        auto* scroll = new QScrollArea;
        scroll->setWidget(new QLabel(QString("A row\n").repeated(30)));
        scroll->setFixedHeight(120);
        w->layout()->addWidget(scroll);
        show(*w);
        const auto found = shots::inspect(*w);
        EXPECT_TRUE(found.empty()) << (a == Appearance::darkAqua ? "dark\n" : "light\n") << all(found);
        // Each control with the keyboard's focus ring around it.
        w->activateWindow();
        uitest::spinQt([&] { return w->isActiveWindow(); });
        for (QWidget* control : std::initializer_list<QWidget*>{button, ticked, popup}) {
            control->setFocus(Qt::TabFocusReason);
            uitest::spinQt([&] { return control->hasFocus(); });
            const auto focused = shots::inspect(*w);
            EXPECT_TRUE(focused.empty()) << control->metaObject()->className() << "\n" << all(focused);
        }
    }
}

}  // namespace
