#pragma once
// The current user-notification centre: authorization requests and local notifications delivered
// at once, through the session's service (platform::UserNotifications; the simulated Mac records
// every notification with its identifier, title and body, and answers authorization as
// `simmac notifications allow|deny` says).
//
// Completions run on the main thread, later (never inside the call). Without an installed service
// authorization is refused and requests are dropped.
//
// Thread: main thread only.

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
