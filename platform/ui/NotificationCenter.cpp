/*
 * Keeps observers by id and calls those of a name when it is posted, by hand or by a system event
 * source. Watching needs both a source maker and an observer, so addObserver() and setSource()
 * each try to start it, whichever comes second. Removing the last observer does not end the watch.
 */
#include "platform/ui/NotificationCenter.h"

#include "platform/Displays.h"
#include "platform/EventSource.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"

namespace ui {

// The run loop's callback holds a plain pointer to the source. The destructor's body runs before
// the members are destroyed, so the descriptor is removed while the source still exists.
struct NotificationCenter::Watch {
    std::unique_ptr<platform::EventSource> source;
    int id = -1;
    ~Watch() {
        if (id >= 0) platform::RunLoop::main().removeDescriptor(id);
    }
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = [] {
        auto* c = new NotificationCenter();  // lives as long as the process
        c->setSource(applicationDidChangeScreenParametersNotification,
                     [](std::function<void()> post) -> std::unique_ptr<platform::EventSource> {
                         // Checked when the first observer arrives, not when the centre is made,
                         // so the service may be installed in between.
                         if (!platform::Service<platform::Displays>::installed()) return nullptr;
                         return platform::Service<platform::Displays>::get().createReconfigurationSource(
                             std::move(post));
                     });
        return c;
    }();
    return *center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name, std::function<void()> block) {
    TOVREL_ASSERT_MAIN_THREAD();
    const ObserverId id = next_++;
    observers_.emplace(id, std::make_pair(name, std::move(block)));
    startWatching(name);
    return id;
}

void NotificationCenter::removeObserver(ObserverId id) { observers_.erase(id); }

// Blocks may add or remove observers, so the ids are collected before any block runs. They are
// called in order of registration, and an observer added meanwhile waits for the next post.
void NotificationCenter::post(const std::string& name) {
    TOVREL_ASSERT_MAIN_THREAD();
    std::vector<ObserverId> ids;
    for (const auto& [id, entry] : observers_)
        if (entry.first == name) ids.push_back(id);
    for (ObserverId id : ids) {
        auto it = observers_.find(id);
        if (it == observers_.end()) continue;  // removed by an earlier observer
        // A copy, because a block that removes its own observer would otherwise destroy the
        // function being run.
        auto block = it->second.second;
        if (block) block();
    }
}

void NotificationCenter::setSource(const std::string& name, SourceMaker make) {
    makers_[name] = std::move(make);
    for (const auto& [id, entry] : observers_)
        if (entry.first == name) {
            startWatching(name);
            break;
        }
}

void NotificationCenter::startWatching(const std::string& name) {
    if (watches_.count(name)) return;
    auto maker = makers_.find(name);
    // A name without a maker is not recorded in watches_, which lets a later setSource() still
    // start it.
    if (maker == makers_.end() || !maker->second) return;
    auto watch = std::make_unique<Watch>();
    watch->source = maker->second([this, name] { post(name); });
    if (watch->source) {
        platform::EventSource* source = watch->source.get();
        watch->id = platform::RunLoop::main().addDescriptor(source->descriptor(), platform::RunLoopMode::Common,
                                                            [source] { source->perform(); });
    }
    // Kept even without a source, so that a name without events is asked for only once.
    watches_.emplace(name, std::move(watch));
}

// The makers and the id counter stay: the next observer of a name gets a new source, and old ids
// are not given out again.
void NotificationCenter::resetForTesting() {
    observers_.clear();
    watches_.clear();
}

}  // namespace ui
