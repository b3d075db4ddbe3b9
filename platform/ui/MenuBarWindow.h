#pragma once
// The simulated Mac's menu bar: a frameless strip along the top of the primary screen, in the
// appearance's bar colours, with the status bar's items at its right end (the newest leftmost). A
// button shows its image (a template tinted in the bar's text colour), its title, or both, as its
// image position says; while its menu is open it is drawn highlighted. A press on a button clicks
// it (StatusBarButton::performClick: the menu runs under it). It is the status bar's view, so
// buttons know their frames on screen.
//
// It needs no system tray: it is an ordinary top-level window, so it works under Xvfb and offscreen.
// Thread: main thread only.

#include "platform/ui/StatusBar.h"

#include <QWidget>

#include <vector>

namespace ui {

class MenuBarWindow : public QWidget, public StatusBarView {
public:
    static constexpr int height = 24;
    static constexpr int rightMargin = 12;
    static constexpr int itemPadding = 6;   // inside each item, left and right
    static constexpr int imageTitleGap = 3;

    explicit MenuBarWindow(StatusBar& bar = StatusBar::system());
    ~MenuBarWindow() override;

    Rect frameOf(const StatusItem& item) const override;
    // The item's rectangle in this window, or an empty one.
    QRect itemRect(const StatusItem& item) const;

    // Lays the strip along the top of the primary screen.
    void placeOnScreen();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Slot {
        StatusItem* item;
        QRect rect;
    };
    std::vector<Slot> layout() const;
    int contentWidth(const StatusItem& item) const;
    StatusItem* itemAt(QPoint p) const;

    StatusBar& bar_;
    Listeners::Id listener_;
};

}  // namespace ui
