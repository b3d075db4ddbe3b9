#pragma once
// ActivitySourcesPopover: the Activity panel, a transient popover under the status item's button
// that lists the live Activity Source sessions and the Auto nap countdown, read through two
// callbacks its owner installs before each show.
//
// What is here now: the popover, its two callbacks, show, close and isShown. Still to come: the
// content (header, cards, nap line) and its one-second refresh while shown.
//
// Main thread only.

#include "platform/ui/Popover.h"
#include "sources/ActivitySourceSession.h"

#include <functional>
#include <optional>
#include <vector>

namespace ui {
class StatusBarButton;
}

class ActivitySourcesPopover {
public:
    ActivitySourcesPopover();
    ActivitySourcesPopover(const ActivitySourcesPopover&) = delete;
    ActivitySourcesPopover& operator=(const ActivitySourcesPopover&) = delete;

    std::function<std::vector<ActivitySourceSession>()> sessionsProvider;
    std::function<std::optional<double>()> napCountdownProvider;

    bool isShown() const { return popover.isShown(); }
    void show(const ui::StatusBarButton& relativeTo);
    void close();

    ui::Popover popover;
};
