#include "sim/SimSoftwareUpdater.h"

#include "platform/RunLoop.h"
#include "sim/Machine.h"
#include "sim/UpdateFeed.h"

#include <exception>

namespace sim {
namespace {

using platform::UpdateCheck;

class SimUpdaterController : public platform::UpdaterController {
public:
    explicit SimUpdaterController(platform::SoftwareUpdater::Options options)
        : options_(std::move(options)), alive_(std::make_shared<bool>(true)) {
        if (options_.startingUpdater) startUpdater();
    }
    ~SimUpdaterController() override { *alive_ = false; }

    void startUpdater() override { started_ = true; }

    bool automaticallyChecksForUpdates() const override {
        // Until a choice is recorded the updater's own default holds: on.
        auto& store = options_.defaults();
        if (!store.object(platform::SoftwareUpdater::automaticChecksKey)) return true;
        return store.boolForKey(platform::SoftwareUpdater::automaticChecksKey);
    }

    void setAutomaticallyChecksForUpdates(bool on) override {
        options_.defaults().setBool(platform::SoftwareUpdater::automaticChecksKey, on);
    }

    void checkForUpdatesInBackground() override { begin(UpdateCheck::updatesInBackground); }
    void checkForUpdates() override { begin(UpdateCheck::updates); }

private:
    struct Outcome {
        std::optional<platform::UpdateItem> item;
        std::optional<std::string> error;
    };

    void begin(UpdateCheck check) {
        if (!started_ || inCycle_) return;
        inCycle_ = true;
        platform::MainQueue::async([this, alive = alive_, check] {
            if (*alive) run(check);
        });
    }

    Outcome readFeed(UpdateCheck check) const {
        Outcome outcome;
        try {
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
            if (ui && user) ui->showUpdaterError(*outcome.error);
        } else if (outcome.item) {
            if (options_.delegate) options_.delegate->updaterDidFindValidUpdate(*outcome.item);
            if (ui) ui->showUpdateFound(*outcome.item, options_.hostName, options_.hostVersion);
        } else if (ui && user) {
            ui->showUpToDate(options_.hostName, options_.hostVersion);
        }
        inCycle_ = false;
        if (options_.delegate) options_.delegate->updaterDidFinishUpdateCycle(check, outcome.error);
    }

    platform::SoftwareUpdater::Options options_;
    std::shared_ptr<bool> alive_;
    bool started_ = false;
    bool inCycle_ = false;
};

}  // namespace

std::unique_ptr<platform::UpdaterController> SimSoftwareUpdater::makeStandardUpdaterController(Options options) {
    return std::make_unique<SimUpdaterController>(std::move(options));
}

}  // namespace sim
