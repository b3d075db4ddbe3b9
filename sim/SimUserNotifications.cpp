#include "sim/SimUserNotifications.h"

#include "platform/RunLoop.h"
#include "sim/Machine.h"
#include "sim/SessionState.h"

namespace sim {

void SimUserNotifications::requestAuthorization(unsigned options,
                                                std::function<void(bool, platform::NotificationError)> completion) {
    bool granted = false;
    platform::NotificationError error;
    try {
        Machine::update([&](Json& state) {
            std::string decision = SessionState::notificationAuthorization(state);
            if (decision == "notDetermined") {
                decision = readString(state, SessionState::notificationsSection, "answer", "allow") == "deny"
                               ? "denied"
                               : "authorized";
                state[SessionState::notificationsSection]["authorization"] = decision;
            }
            state[SessionState::notificationsSection]["requestedOptions"] = options;
            granted = decision == "authorized";
        });
    } catch (const std::exception& e) {
        error = std::string(e.what());
    }
    if (completion) platform::MainQueue::async([completion = std::move(completion), granted, error] {
        completion(granted, error);
    });
}

void SimUserNotifications::add(const platform::NotificationRequest& request,
                               std::function<void(platform::NotificationError)> completion) {
    platform::NotificationError error;
    if (request.identifier.empty()) {
        error = std::string("A notification request needs an identifier.");
    } else {
        try {
            Machine::update([&](Json& state) {
                if (SessionState::notificationAuthorization(state) != "authorized") {
                    error = std::string("Notifications are not allowed for this application.");
                    return;
                }
                SessionState::record(state, SessionState::notificationsSection, "posted",
                                     Json{{"identifier", request.identifier},
                                          {"title", request.content.title},
                                          {"subtitle", request.content.subtitle},
                                          {"body", request.content.body},
                                          {"sound", request.content.sound}});
            });
        } catch (const std::exception& e) {
            error = std::string(e.what());
        }
    }
    if (completion) platform::MainQueue::async([completion = std::move(completion), error] { completion(error); });
}

}  // namespace sim
