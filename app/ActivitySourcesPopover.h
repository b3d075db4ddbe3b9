#pragma once
// ActivitySourcesPopover: the Activity panel, a transient popover hanging below the status item's
// button. It lists every live Activity Source session as a card (a coloured state dot, the session's
// terminal label, a line of detail) and, while Auto counts down to a nap, the line "Mac naps in
// <m:ss>". It refreshes itself once a second while it is on screen.
//
// The panel knows nothing of the monitor, the Auto policy or the controller: it reads its data only
// through the two callbacks its owner installs (sessionsProvider, napCountdownProvider); a missing
// callback means no data. Each refresh asks them again and rebuilds every view of the content; no
// copy of the sessions is kept.
//
// Invariant: at most one refresh timer exists, and only between the popover's did-show and
// did-close. The content is drawn by show() before the popover opens, so it never opens empty; a
// closed panel keeps its last content and is not refreshed.
//
// The content's views are made the first time they are needed (the first show), so a panel that is
// only made, asked isShown() or closed needs no Qt application object.
//
// Thread: main thread only. Nothing here fails.

#include "platform/RunLoop.h"
#include "platform/ui/Color.h"
#include "platform/ui/Popover.h"
#include "sources/ActivitySourceSession.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ui {
class StatusBarButton;
}

class ActivitySourcesContentVC;

// The colour of a session's state dot, in the menu's session rows and on the panel's cards: system
// green while working, orange while waiting, grey otherwise.
ui::Color dotColorOf(const ActivitySourceSession& session);

class ActivitySourcesPopover {
public:
    ActivitySourcesPopover();
    ~ActivitySourcesPopover();
    ActivitySourcesPopover(const ActivitySourcesPopover&) = delete;
    ActivitySourcesPopover& operator=(const ActivitySourcesPopover&) = delete;

    bool isShown() const { return popover.isShown(); }
    // Draws the content, then opens the popover below the button (its minimum-Y edge), its list of
    // cards at its top; the refreshes while it is open keep the list where the user scrolled it.
    void show(const ui::StatusBarButton& relativeTo);
    // Closes as if the user had: did-close follows and stops the refresh.
    void close();

    // The popover's delegate calls: start and stop the one-second refresh.
    void popoverDidShow();
    void popoverDidClose();

    ui::Popover popover;
    const std::unique_ptr<ActivitySourcesContentVC> content;
    std::unique_ptr<platform::Timer> refreshTimer;
    std::function<std::vector<ActivitySourceSession>()> sessionsProvider;
    std::function<std::optional<double>()> napCountdownProvider;

private:
    void refresh();

    // Forwards the popover's notifications; the popover holds it weakly, the panel owns it.
    std::shared_ptr<ui::PopoverDelegate> delegate_;
};
