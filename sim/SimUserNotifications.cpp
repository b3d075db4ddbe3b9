/*
 * Turns each request into a job that one worker thread takes from a queue, which gives answers in
 * the order asked. post() adds jobs and starts the thread, run() carries them out, and the
 * destructor lets the queue run empty before joining. mutex_ guards the queue, the stop flag and
 * the starting of the thread; the jobs themselves run without it.
 */
#include "sim/SimUserNotifications.h"

#include "sim/Machine.h"
#include "sim/SessionState.h"

#include <csignal>
#include <pthread.h>

namespace sim {

SimUserNotifications::SimUserNotifications() = default;

// Must not be reached from a completion, because those run on the worker and a thread cannot join
// itself.
SimUserNotifications::~SimUserNotifications() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that the worker cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    ready_.notify_all();
    // Not joinable when nothing was ever posted, as no thread was started.
    if (thread_.joinable()) thread_.join();
}

void SimUserNotifications::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(std::move(work));
        // Tested under the lock, so two first callers cannot both start a thread.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    ready_.notify_one();
}

void SimUserNotifications::run() {
    // Signals belong to the main loop's signal sources.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "usernotifications");
    while (true) {
        std::function<void()> next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is tested before sleeping, so a job queued before the worker got here
            // is not missed, and a spurious wake-up does no harm.
            ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            // Tests the queue and not the flag: if stopping comes with two jobs queued, both run
            // and the third round returns.
            if (work_.empty()) return;  // stopping, and everything asked was answered
            next = std::move(work_.front());
            work_.pop_front();
        }
        // Called with the lock released, so a completion can itself make another request without a
        // deadlock.
        next();
    }
}

void SimUserNotifications::requestAuthorization(unsigned options,
                                                std::function<void(bool, platform::NotificationError)> completion) {
    post([options, completion = std::move(completion)] {
        bool granted = false;
        platform::NotificationError error;
        try {
            Machine::update([&](Json& state) {
                std::string decision = SessionState::notificationAuthorization(state);
                // The simulated user's answer is consulted just while undecided, and the result is
                // stored, so later requests take the stored decision. Without a recorded answer it
                // is "allow".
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
            // Reports a failed update. A denial is not an error: it arrives as granted being false
            // with no text.
            error = std::string(e.what());
        }
        if (completion) completion(granted, error);
    });
}

void SimUserNotifications::add(const platform::NotificationRequest& request,
                               std::function<void(platform::NotificationError)> completion) {
    // The request is copied into the job, since the caller's object may be gone when the worker
    // gets to it.
    post([request, completion = std::move(completion)] {
        platform::NotificationError error;
        if (request.identifier.empty()) {
            error = std::string("A notification request needs an identifier.");
        } else {
            try {
                Machine::update([&](Json& state) {
                    // Undetermined is refused just like denied, so authorization has to be
                    // requested first. The early return leaves the refused request unrecorded.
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
        if (completion) completion(error);
    });
}

}  // namespace sim
