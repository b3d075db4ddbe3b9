#pragma once
// A popover: a panel attached to a status bar button, shown under it, with a content view, a
// behaviour (transient: it closes when the user clicks anywhere outside it) and a delegate told
// when it has shown and when it has closed.
//
// show() puts the panel on screen attached to `positioningRect` of the button (in the button's
// bounds) at `preferredEdge`, then tells the delegate popoverDidShow. Showing it again while shown
// moves it and tells the delegate again. performClose() and close() take it off screen and tell the
// delegate popoverDidClose (performClose as if the user closed it; close without asking). Closing a
// popover that is not shown does nothing. The delegate is called synchronously, on the main thread.
//
// The content view is a Qt widget (the panel's labels are built from Qt Widgets); the popover takes
// ownership of it. Its size follows contentSize().
//
// The presenter is the seam to the screen: the Qt panel in the application, none in tests (the
// model alone tracks whether it is shown and where it is anchored).
//
// Thread: main thread only.

#include "platform/ui/Geometry.h"

#include <memory>

class QWidget;

namespace ui {

class Popover;
class StatusBarButton;

enum class PopoverBehavior { applicationDefined = 0, transient = 1, semitransient = 2 };

class PopoverDelegate {
public:
    virtual ~PopoverDelegate() = default;
    virtual void popoverDidShow(Popover& popover) { (void)popover; }
    virtual void popoverDidClose(Popover& popover) { (void)popover; }
};

class PopoverPresenter {
public:
    virtual ~PopoverPresenter() = default;
    // Puts the panel on screen attached to `anchor` (screen coordinates) at `edge`.
    virtual void show(Popover& popover, const Rect& anchor, RectEdge edge) = 0;
    virtual void close(Popover& popover) = 0;
    // The content size changed while shown.
    virtual void resize(Popover& popover) { (void)popover; }
    // The popover is going away.
    virtual void forget(Popover& popover) { (void)popover; }
};

class Popover {
public:
    Popover();
    ~Popover();
    Popover(const Popover&) = delete;
    Popover& operator=(const Popover&) = delete;

    PopoverBehavior behavior() const { return behavior_; }
    void setBehavior(PopoverBehavior behavior) { behavior_ = behavior; }
    bool animates() const { return animates_; }
    void setAnimates(bool animates) { animates_ = animates; }

    Size contentSize() const { return contentSize_; }
    void setContentSize(Size size);

    // Takes ownership; nullptr removes (and deletes) the current one.
    void setContentView(QWidget* view);
    QWidget* contentView() const { return content_; }

    void setDelegate(std::weak_ptr<PopoverDelegate> delegate) { delegate_ = std::move(delegate); }

    bool isShown() const { return shown_; }
    void show(const Rect& positioningRect, const StatusBarButton& ofView, RectEdge preferredEdge);
    void performClose();
    void close();

    // Where it was last attached, in screen coordinates (tests).
    Rect anchor() const { return anchor_; }
    RectEdge preferredEdge() const { return edge_; }

private:
    PopoverBehavior behavior_ = PopoverBehavior::applicationDefined;
    bool animates_ = true;
    Size contentSize_;
    QWidget* content_ = nullptr;
    std::weak_ptr<PopoverDelegate> delegate_;
    bool shown_ = false;
    Rect anchor_;
    RectEdge edge_ = RectEdge::minY;
};

}  // namespace ui
