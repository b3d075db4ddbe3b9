/*
 * Keeps the popover's content, anchor and shown flag, and leaves display to the presenter service.
 * Without a presenter the state still changes and the delegate is still told.
 */
#include "platform/ui/Popover.h"

#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/ui/StatusBar.h"

#include <QWidget>

namespace ui {
namespace {

PopoverPresenter* presenter() {
    return platform::Service<PopoverPresenter>::installed() ? &platform::Service<PopoverPresenter>::get() : nullptr;
}

}  // namespace

Popover::Popover() = default;

Popover::~Popover() {
    // The presenter lets go of the popover before its content view, which the popover owns, is
    // deleted.
    if (auto* p = presenter()) p->forget(*this);
    delete content_;
}

void Popover::setContentSize(Size size) {
    contentSize_ = size;
    if (shown_)
        if (auto* p = presenter()) p->resize(*this);
}

void Popover::setContentView(QWidget* view) {
    if (view == content_) return;
    if (auto* p = presenter()) p->forget(*this);
    delete content_;
    content_ = view;
    if (shown_)
        if (auto* p = presenter()) p->show(*this, anchor_, edge_);
}

void Popover::show(const Rect& positioningRect, const StatusBarButton& ofView, RectEdge preferredEdge) {
    TOVREL_ASSERT_MAIN_THREAD();
    const Rect frame = ofView.frame();
    // The rectangle is relative to the button: x 5 in a button at 1194 becomes 1199.
    anchor_ = positioningRect.offsetBy(frame.x, frame.y);
    edge_ = preferredEdge;
    shown_ = true;
    if (auto* p = presenter()) p->show(*this, anchor_, edge_);
    if (auto d = delegate_.lock()) d->popoverDidShow(*this);
}

void Popover::performClose() { close(); }

void Popover::close() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!shown_) return;
    // Cleared before the calls below, so a close() made from either of them returns at once.
    shown_ = false;
    if (auto* p = presenter()) p->close(*this);
    if (auto d = delegate_.lock()) d->popoverDidClose(*this);
}

}  // namespace ui
