#pragma once
// Local notifications of the user-notification centre: the user's authorization and the requests
// the application adds, delivered at once (no trigger).
//
// requestAuthorization() asks for the given options; the answer comes to the completion later, on
// a thread of the centre's own (never the main thread, never inside the call): granted or not, and
// an error text when the request itself failed. A refused authorization is not an error. So the
// answer arrives while the main thread is busy or blocked (a quit path pausing), and a completion
// that needs the application's state must post to the main queue.
// add() posts a request; its optional completion gets an error text when the request was not
// accepted (no authorization, an empty identifier), on the same thread of the centre.
//
// Thread safety: any thread.

#include <functional>
#include <optional>
#include <string>

namespace platform {

// The options of an authorization request, combined with |.
enum NotificationAuthorizationOption : unsigned {
    notificationAuthorizationBadge = 1u << 0,
    notificationAuthorizationSound = 1u << 1,
    notificationAuthorizationAlert = 1u << 2,
};

struct NotificationContent {
    std::string title;
    std::string subtitle;
    std::string body;
    bool sound = false;  // the default notification sound

    bool operator==(const NotificationContent&) const = default;
};

struct NotificationRequest {
    std::string identifier;
    NotificationContent content;

    bool operator==(const NotificationRequest&) const = default;
};

using NotificationError = std::optional<std::string>;

class UserNotifications {
public:
    virtual ~UserNotifications() = default;
    virtual void requestAuthorization(unsigned options,
                                      std::function<void(bool granted, NotificationError error)> completion) = 0;
    virtual void add(const NotificationRequest& request, std::function<void(NotificationError error)> completion) = 0;
};

}  // namespace platform
