/*
 * Runs update checks as queued work on the main queue, whether a caller or the schedule's timer
 * asks. begin() admits a check when the updater is started and idle, run() reads the feed and
 * reports, and keepSchedule() then sets the next date and timer. The schedule lives in the machine
 * state, so changes made there by others come back through a watched source into keepSchedule().
 * Until startUpdater() has run, requests for a check are ignored.
 */
#include "sim/SimSoftwareUpdater.h"

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "sim/Machine.h"
#include "sim/StateEventSource.h"
#include "sim/UpdateFeed.h"

#include <algorithm>
#include <exception>

namespace sim {
namespace {

using platform::UpdateCheck;

class SimUpdaterController : public platform::UpdaterController {
public:
    // options_ and alive_ are ready before startUpdater() runs, which needs both the defaults in
    // the options and, for later checks, the flag.
    explicit SimUpdaterController(platform::SoftwareUpdater::Options options)
        : options_(std::move(options)), alive_(std::make_shared<bool>(true)) {
        if (options_.startingUpdater) startUpdater();
    }
    // Work already on the main queue still holds a raw this. It also holds a copy of alive_, and
    // finding false there makes it return without touching the destroyed object. The descriptor
    // goes for the same reason: its callback captures this.
    ~SimUpdaterController() override {
        *alive_ = false;
        if (scheduleSourceId_ >= 0) platform::RunLoop::main().removeDescriptor(scheduleSourceId_);
    }

    void startUpdater() override {
        if (started_) return;
        started_ = true;
        // `simmac update due` changes the schedule from outside: it is watched, not polled.
        scheduleSource_ = StateEventSource::make(
            [](const Json& state) {
                // The watched value is the interval and next date, or null without a schedule, so
                // moving the date, adding a schedule and dropping one each give a different value.
                const auto s = UpdateFeed::schedule(state);
                return s ? Json{s->intervalSecs, s->nextCheckAt} : Json();
            },
            [this] { keepSchedule(); });
        if (scheduleSource_) {
            scheduleSourceId_ = platform::RunLoop::main().addDescriptor(
                scheduleSource_->descriptor(), platform::RunLoopMode::Common, [this] { scheduleSource_->perform(); });
        }
        // Needed even when nothing changed outside: it takes over a schedule already in the state
        // with its date, or creates the first one, and arms the timer.
        keepSchedule();
    }

    bool automaticallyChecksForUpdates() const override {
        // Until a choice is recorded the updater's own default holds: on.
        auto& store = options_.defaults();
        if (!store.object(platform::SoftwareUpdater::automaticChecksKey)) return true;
        return store.boolForKey(platform::SoftwareUpdater::automaticChecksKey);
    }

    void setAutomaticallyChecksForUpdates(bool on) override {
        // Stored first, because keepSchedule() reads the flag back from the defaults.
        options_.defaults().setBool(platform::SoftwareUpdater::automaticChecksKey, on);
        keepSchedule();
    }

    void checkForUpdatesInBackground() override { begin(UpdateCheck::updatesInBackground); }
    void checkForUpdates() override { begin(UpdateCheck::updates); }

private:
    // Both fields empty means up to date. run() looks at the error first, so an item found before
    // the update failed is not announced.
    struct Outcome {
        std::optional<platform::UpdateItem> item;
        std::optional<std::string> error;
    };

    // While the flag is on there is a schedule in the machine state (a new one's first check one
    // interval from now) and the timer waits for its next check; while it is off there is neither.
    // After any check the next is one interval later.
    void keepSchedule(bool justChecked = false) {
        if (!started_) return;
        const bool on = automaticallyChecksForUpdates();
        const double now = platform::Clock::current().wallNow();
        std::optional<UpdateFeed::Schedule> schedule = UpdateFeed::schedule(Machine::read());
        // Written only when it changes: every write wakes whoever watches the machine.
        if (on != schedule.has_value() || justChecked) {
            try {
                // The lambda sets the local schedule before the write has succeeded; the reset in
                // the catch keeps the timer from following a date that was not stored.
                Machine::update([&](Json& state) {
                    schedule = on ? std::optional(UpdateFeed::Schedule{UpdateFeed::dailySecs, now + UpdateFeed::dailySecs})
                                  : std::nullopt;
                    UpdateFeed::setSchedule(state, schedule);
                });
            } catch (const std::exception&) {
                // A simulated Mac that cannot be written keeps no schedule; the next change tries again.
                schedule.reset();
            }
        }
        if (!schedule) {
            scheduleTimer_.invalidate();
            return;
        }
        // A date already past gives a delay of zero: next check at 500 with the clock at 800 would
        // be -300, so the check is due at once. The date itself moves on when run() ends.
        scheduleTimer_.schedule(std::max(0.0, schedule->nextCheckAt - now), [this] {
            // The flag is read again when the timer fires, since the defaults may have changed
            // without the setter; if it is off, keepSchedule() drops the schedule.
            if (automaticallyChecksForUpdates()) checkForUpdatesInBackground();
            else keepSchedule();
        });
    }

    void begin(UpdateCheck check) {
        if (!started_ || inCycle_) return;
        // Set when the check is queued, not when it starts, so a second request made in between is
        // dropped too. run() clears it.
        inCycle_ = true;
        platform::MainQueue::async([this, alive = alive_, check] {
            if (*alive) run(check);
        });
    }

    Outcome readFeed(UpdateCheck check) const {
        Outcome outcome;
        try {
            // Counting and reading share one update. The count comes first, so a check that ends
            // in the feed's own error is still counted.
            Machine::update([&](Json& state) {
                UpdateFeed::countCheck(state, check == UpdateCheck::updates ? "user" : "background");
                if (auto failure = UpdateFeed::error(state)) {
                    outcome.error = *failure;
                    return;
                }
                if (auto version = UpdateFeed::offered(state); version && UpdateFeed::isNewer(*version, options_.hostVersion))
                    outcome.item = platform::UpdateItem{*version};
            });
        } catch (const std::exception& e) {
            outcome.error = std::string("The update feed could not be read: ") + e.what();
        }
        return outcome;
    }

    void run(UpdateCheck check) {
        const Outcome outcome = readFeed(check);
        auto* ui = options_.userDriver;
        const bool user = check == UpdateCheck::updates;
        if (outcome.error) {
            // Errors and "up to date" are shown just for checks the user asked for; a background
            // check passes its error to the delegate alone.
            if (ui && user) ui->showUpdaterError(*outcome.error);
        } else if (outcome.item) {
            if (options_.delegate) options_.delegate->updaterDidFindValidUpdate(*outcome.item);
            if (ui) ui->showUpdateFound(*outcome.item, options_.hostName, options_.hostVersion);
        } else if (ui && user) {
            ui->showUpToDate(options_.hostName, options_.hostVersion);
        }
        // Cleared before the final delegate call, so the delegate may ask for another check from
        // there. A request made from the earlier callbacks is still dropped.
        inCycle_ = false;
        // Runs after failures as well, so a broken feed is tried again one interval later and not
        // at once.
        keepSchedule(/*justChecked=*/true);
        if (options_.delegate) options_.delegate->updaterDidFinishUpdateCycle(check, outcome.error);
    }

    platform::SoftwareUpdater::Options options_;
    std::shared_ptr<bool> alive_;
    bool started_ = false;
    bool inCycle_ = false;
    platform::Timer scheduleTimer_;
    std::unique_ptr<platform::EventSource> scheduleSource_;
    int scheduleSourceId_ = -1;
};

}  // namespace

std::unique_ptr<platform::UpdaterController> SimSoftwareUpdater::makeStandardUpdaterController(Options options) {
    return std::make_unique<SimUpdaterController>(std::move(options));
}

}  // namespace sim
