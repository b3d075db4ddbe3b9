#pragma once
// Local notifications on the simulated Mac (sim/SessionState.h, section "notifications"). The first
// authorization request, while nothing is determined, is answered as the simulated user would
// (`simmac notifications allow|deny` sets that answer, and the decision once made); later ones get
// the decision. A request added while authorized is recorded with its identifier, title, subtitle,
// body and sound flag; otherwise it is refused with an error text and not recorded.
//
// Completions run on the main queue, after the call returns. Thread safety: main thread. Failure:
// a state that cannot be written answers with an error text.

#include "platform/UserNotifications.h"

namespace sim {

class SimUserNotifications : public platform::UserNotifications {
public:
    void requestAuthorization(unsigned options,
                              std::function<void(bool granted, platform::NotificationError error)> completion) override;
    void add(const platform::NotificationRequest& request,
             std::function<void(platform::NotificationError error)> completion) override;
};

}  // namespace sim
