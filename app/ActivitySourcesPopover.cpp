#include "app/ActivitySourcesPopover.h"

#include "platform/ui/StatusBar.h"

ActivitySourcesPopover::ActivitySourcesPopover() {
    popover.setBehavior(ui::PopoverBehavior::transient);
    popover.setAnimates(true);
}

void ActivitySourcesPopover::show(const ui::StatusBarButton& relativeTo) {
    // Hangs below the duck in the menu bar.
    popover.show(relativeTo.bounds(), relativeTo, ui::RectEdge::minY);
}

void ActivitySourcesPopover::close() { popover.performClose(); }
