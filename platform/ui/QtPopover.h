#pragma once
// Popovers on screen: QtPopoverPresenter (the PopoverPresenter of the application) shows a
// popover's content in a frameless panel hanging below its anchor, centred on it, with a small
// arrow pointing up at it, kept inside the screen's visible frame (qt::visibleFrame): content taller
// than the room below the menu bar is given that room, and scrolls what does not fit. A transient popover is a popup window that takes
// the pointer and the keyboard while open: a press anywhere outside it, over any application's
// windows, or Escape closes it (performClose). While it is open the keyboard scrolls its content as
// a scroll view in a popover scrolls: the arrows by a line, Page Up and Page Down by a page less a
// line, Home and End to either end. A semitransient one closes on a press in this
// application's other windows; an application-defined one only when told.
//
// Main thread only.

#include "platform/ui/Popover.h"

#include <QWidget>

#include <map>

namespace ui {

class PopoverWindow : public QWidget {
public:
    static constexpr int arrowHeight = 8;
    static constexpr int radius = 8;
    // Kept between the panel and the visible frame's edges.
    static constexpr int margin = 4;

    explicit PopoverWindow(Popover& popover);
    ~PopoverWindow() override;

    void place(const Rect& anchor);
    Popover& popover() const { return popover_; }
    // The window kind for a behaviour.
    static Qt::WindowFlags flagsFor(PopoverBehavior behavior);
    // The panel's frame for content of `content` size hanging from `anchor` (the middle of the
    // anchor's lower edge): centred under it, as tall as the content and the arrow where the
    // visible frame `area` has room, else as tall as the room; inside `area` by `margin`.
    static QRect frameFor(QPoint anchor, QSize content, const QRect& area);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    Popover& popover_;
    int arrowX_ = 0;
};

class QtPopoverPresenter : public PopoverPresenter {
public:
    ~QtPopoverPresenter() override;
    void show(Popover& popover, const Rect& anchor, RectEdge edge) override;
    void close(Popover& popover) override;
    void resize(Popover& popover) override;
    void forget(Popover& popover) override;

    // The panel of a popover on screen, or nullptr (tests).
    PopoverWindow* windowOf(const Popover& popover) const;

private:
    std::map<const Popover*, PopoverWindow*> windows_;
};

}  // namespace ui
