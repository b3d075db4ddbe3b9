/*
 * Forwards authorization and delivery requests to the notification service when one is installed,
 * and otherwise answers the completion itself through the main queue.
 */
#include "platform/ui/UserNotificationCenter.h"

#include "platform/RunLoop.h"
#include "platform/Services.h"

namespace ui {
namespace {

// Looked up afresh on each request, so a service installed or removed later takes effect at the
// next call.
platform::UserNotifications* service() {
    return platform::Service<platform::UserNotifications>::installed()
               ? &platform::Service<platform::UserNotifications>::get()
               : nullptr;
}

}  // namespace

UserNotificationCenter& UserNotificationCenter::current() {
    static UserNotificationCenter center;
    return center;
}

void UserNotificationCenter::requestAuthorization(unsigned options,
                                                  std::function<void(bool, NotificationError)> completion) {
    if (auto* s = service()) {
        s->requestAuthorization(options, std::move(completion));
        return;
    }
    // No notification service: refused, answered later as the system would.
    if (completion) platform::MainQueue::async([completion = std::move(completion)] { completion(false, std::nullopt); });
}

void UserNotificationCenter::add(const NotificationRequest& request, std::function<void(NotificationError)> completion) {
    if (auto* s = service()) {
        s->add(request, std::move(completion));
        return;
    }
    // Queued rather than called directly, so the completion does not run before add() returns. An
    // empty completion is skipped, as calling one would throw. Here the failure carries a message,
    // whereas a refused authorization reports false with no error.
    if (completion)
        platform::MainQueue::async(
            [completion = std::move(completion)] { completion(std::string("Notifications are not available.")); });
}

}  // namespace ui
