#pragma once
// The small kit the Settings and Welcome windows build their rows from, on Qt Widgets:
//  - Label: a text label in a model font (set by pixel size, so points mean what they mean on the
//    Mac) and a semantic colour that follows the appearance; wrapping, or one line truncated at the
//    tail (an elided label: text() keeps the whole text, only the drawing is cut).
//  - SegmentedControl: buttons of which at most one is selected; only a click, or Space on the
//    segment under the keyboard's ring, runs its action.
//  - SegmentKeys: a row of buttons that the keyboard reaches as one control, as a segmented
//    control and a toolbar's items are reached on the Mac.
//  - pop-up helpers: items carry a tag (an integer) or a represented object (a string) as data.
//  - symbolImage: the window's own drawings of the few symbol names the toolbar uses.
//
// Setting a control from code (select, check, setSelectedSegment) never runs its action: only the
// user-action signals are connected. Main thread only.

#include "platform/ui/Color.h"
#include "platform/ui/Font.h"

#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QButtonGroup;

namespace windowkit {

QFont font(const ui::Font& font);
// Centres `window` on its screen (every time: also after the user moved it), shows it in front as
// the key window and activates the application, which as an accessory would not come forward.
void presentCentred(QWidget& window);
// Gives `window` the window system's close key, Command-W (Control-W on this keyboard): it closes
// the window as its close button does, with the same close event and so the same effects.
void closeOnCommandW(QWidget& window);
QString qs(const std::string& text);
// Puts every control of `window` that Tab can reach into the keyboard order in which it stands in
// the window's tree of views, depth first, which is the order of the screen, top to bottom and
// leading to trailing, as every row is added below the last and every control after the one on its
// leading side. Views made after the window (a list rebuilt) otherwise join the order at its end.
void orderFocusAsShown(QWidget& window);

class Label : public QLabel {
public:
    explicit Label(const std::string& text = "", QWidget* parent = nullptr);

    void setModelFont(const ui::Font& font);
    void setTextColor(const ui::Color& color);
    const ui::Color& textColor() const { return color_; }
    // One line, cut at the tail with an ellipsis when it does not fit.
    void setElided(bool elided);
    void setWrapping(bool wraps) { setWordWrap(wraps); }
    // The text as shown: cut at the tail when elided and too long.
    QString displayedText() const;

    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyColor();
    ui::Color color_ = ui::Color::labelColor();
    bool elided_ = false;
    bool applying_ = false;
};

// A push button with the rounded bezel's room around its title, whatever the title becomes.
class PushButton : public QPushButton {
public:
    using QPushButton::QPushButton;
    QSize sizeHint() const override;
};

// Makes `view` one stop of the keyboard's order for its `buttons`, which take no focus themselves:
// Tab reaches the view once and its ring starts on the selected button (the first when none is
// selected), Left and Right move the ring between the buttons (stopping at either end, in the
// row's direction), and Space presses the button under the ring as a click would. A click moves
// no ring. Owned by `view`.
class SegmentKeys : public QObject {
public:
    SegmentKeys(QWidget& view, std::vector<QAbstractButton*> buttons, std::function<int()> selected);
    // The button the ring stands on while the view has the focus (its index).
    int focusedSegment() const { return focused_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focusOn(int index);
    QWidget& view_;
    std::vector<QAbstractButton*> buttons_;
    std::function<int()> selected_;
    int focused_ = 0;
};

class SegmentedControl : public QWidget {
public:
    SegmentedControl(const std::vector<std::string>& labels, QWidget* parent = nullptr);

    int segmentCount() const { return static_cast<int>(buttons_.size()); }
    // -1 when no segment is selected.
    int selectedSegment() const;
    void setSelectedSegment(int index);
    QAbstractButton* segment(int index) const;
    // Run when the user clicks a segment (after it became the selected one).
    std::function<void()> action;

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    QButtonGroup* group_;
    std::vector<QAbstractButton*> buttons_;
    SegmentKeys* keys_ = nullptr;

public:
    const SegmentKeys& keys() const { return *keys_; }
};

// An image view of the About duck (the Classic duck, awake), `side` points square, drawn at twice
// the pixels or the screen's own scale, whichever is more.
QLabel* aboutDuckView(int side);

// Pop-up buttons: an item with a tag, or with a represented object.
void addTaggedItem(QComboBox& popup, const std::string& title, long long tag, const QPixmap& image = QPixmap());
void addItemWithObject(QComboBox& popup, const std::string& title, const std::string& object,
                       const QPixmap& image = QPixmap());
// Selects the item with that tag; false (selection unchanged) when there is none.
bool selectItemWithTag(QComboBox& popup, long long tag);
std::optional<long long> selectedTag(const QComboBox& popup);
// The represented object of the selected item, when it has one.
std::optional<std::string> selectedObject(const QComboBox& popup);
std::optional<std::string> objectAt(const QComboBox& popup, int index);

// The toolbar's images by symbol name ("gearshape", "sparkles", "figure.walk", "paintpalette",
// "info.circle") at `side` points, drawn in `tint`; a null pixmap for any other name.
QPixmap symbolImage(const std::string& name, const QColor& tint, int side, qreal devicePixelRatio);

}  // namespace windowkit
