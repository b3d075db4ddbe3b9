#pragma once
// Local notifications on the simulated Mac (sim/SessionState.h, section "notifications"). The first
// authorization request, while nothing is determined, is answered as the simulated user would
// (`simmac notifications allow|deny` sets that answer, and the decision once made); later ones get
// the decision. A request added while authorized is recorded with its identifier, title, subtitle,
// body and sound flag; otherwise it is refused with an error text and not recorded.
//
// The work and the completions run on the centre's own thread ("app.gettovrel.usernotifications"),
// in the order asked, as the system answers on a queue of its own; the thread blocks every signal,
// so signals still reach the main loop. Destroying the centre waits for what was asked.
//
// Thread safety: any thread. Failure: a state that cannot be written answers with an error text.

#include "platform/UserNotifications.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sim {

class SimUserNotifications : public platform::UserNotifications {
public:
    SimUserNotifications();
    ~SimUserNotifications() override;

    void requestAuthorization(unsigned options,
                              std::function<void(bool granted, platform::NotificationError error)> completion) override;
    void add(const platform::NotificationRequest& request,
             std::function<void(platform::NotificationError error)> completion) override;

private:
    void post(std::function<void()> work);
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;  // started at the first request
};

}  // namespace sim
