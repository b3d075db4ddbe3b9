#pragma once
// Popovers on screen: QtPopoverPresenter (the PopoverPresenter of the application) shows a
// popover's content in a frameless panel hanging below its anchor, centred on it, with a small
// arrow pointing up at it, kept inside the screen. A transient popover is a popup window that takes
// the pointer and the keyboard while open: a press anywhere outside it, over any application's
// windows, or Escape closes it (performClose). A semitransient one closes on a press in this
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

    explicit PopoverWindow(Popover& popover);
    ~PopoverWindow() override;

    void place(const Rect& anchor);
    Popover& popover() const { return popover_; }
    // The window kind for a behaviour.
    static Qt::WindowFlags flagsFor(PopoverBehavior behavior);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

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
