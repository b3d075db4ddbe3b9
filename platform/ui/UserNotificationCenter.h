#pragma once
// The current user-notification centre: authorization requests and local notifications delivered
// at once, through the session's service (platform::UserNotifications; the simulated Mac records
// every notification with its identifier, title and body, and answers authorization as
// `simmac notifications allow|deny` says).
//
// Completions run later (never inside the call) on a thread of the centre's own, not the main
// thread: a completion composes and adds its notification there, even while the main thread is
// blocked, and posts to the main queue for anything of the application's. Without an installed
// service authorization is refused and requests are dropped (answered on the main queue).
//
// Thread: any thread (the notification service is thread-safe).

#include "platform/UserNotifications.h"

#include <functional>

namespace ui {

using platform::NotificationContent;
using platform::NotificationError;
using platform::NotificationRequest;
inline constexpr unsigned authorizationOptionBadge = platform::notificationAuthorizationBadge;
inline constexpr unsigned authorizationOptionSound = platform::notificationAuthorizationSound;
inline constexpr unsigned authorizationOptionAlert = platform::notificationAuthorizationAlert;

class UserNotificationCenter {
public:
    static UserNotificationCenter& current();

    void requestAuthorization(unsigned options, std::function<void(bool granted, NotificationError error)> completion);
    void add(const NotificationRequest& request, std::function<void(NotificationError error)> completion = nullptr);

private:
    UserNotificationCenter() = default;
};

}  // namespace ui
