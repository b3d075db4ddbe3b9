// The receipt monitor's life cycle, its poll and pruning, and the listing shared with the sessions.
#include "sources/ActivitySourceMonitor.h"

#include "engine/Settings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/RunLoop.h"
#include "platform/SerialQueue.h"
#include "sources/SourceCatalog.h"
#include "sources/TranscriptTokenCounter.h"

namespace Files = platform::Files;
using platform::FileType;

ActivitySourceMonitor::ActivitySourceMonitor(std::optional<std::string> directory)
    : sourcesDir_(directory ? *directory : SourceCatalog::defaultDirectory()),
      queue_(std::make_unique<platform::SerialQueue>(queueLabel)) {
    if (!transcriptCounter().checkQueue()) transcriptCounter().checkOn(queue_.get());
}

ActivitySourceMonitor::~ActivitySourceMonitor() {
    if (transcriptCounter().checkQueue() == queue_.get()) transcriptCounter().checkOn(nullptr);
    // The owner stops us first; cancelling here as well means a forgotten stop cannot leave a timer
    // ticking on a monitor that is gone. The sync also waits out a tick in progress, and the queue's
    // own destruction then drops whatever work is still queued.
    queue_->sync([this] { pollTimer_.reset(); });
    token_.reset();
}

void ActivitySourceMonitor::start() {
    queue_->async([this] { startOnQueue(); });
}

void ActivitySourceMonitor::stop() {
    queue_->async([this] { stopOnQueue(); });
}

bool ActivitySourceMonitor::isAnySourceWorking() {
    return queue_->syncValue<bool>([this] { return anySourceWorking_; });
}

void ActivitySourceMonitor::startOnQueue() {
    if (running_) return;
    running_ = true;
    lastPollAt_.reset();  // what began while stopped is no work of the first poll's
    armPollTimer();
    evaluate();  // at once, not one interval later; it makes the folder where there is none
}

void ActivitySourceMonitor::stopOnQueue() {
    if (!running_) return;
    running_ = false;
    pollTimer_.reset();  // the flag keeps its value until a later start evaluates again
    startTimes_.clear();
    // No folder stays open while stopped; what was read of the receipts stays valid for its versions.
    for (auto& source : sources_) source.active.folder.reset();
    sourcesFolder_.folder.reset();
    logs_.clear();
}

void ActivitySourceMonitor::ensureDirExists() {
    try {
        Files::createDirectories(sourcesDir_, 0700);
    } catch (const platform::FileError&) {
        // Best effort: without the folder no receipt is seen and the flag stays false; next tick retries.
    }
}

void ActivitySourceMonitor::armPollTimer() {
    pollTimer_ = std::make_unique<platform::QueueTimer>(*queue_);
    // The poll makes the folder again where it finds none (pruneStaleMarkers).
    pollTimer_->schedule(POLL_SECS, POLL_SECS, 0, [this] { evaluate(); });
}

void ActivitySourceMonitor::postNotice(std::function<void(ActivitySourceMonitor&)> fn) {
    std::weak_ptr<Token> alive = token_;
    platform::MainQueue::async([this, alive, fn = std::move(fn)] {
        // The token dies with the monitor on the main thread, where this runs too, so the check holds.
        if (alive.lock()) fn(*this);
    });
}

std::vector<std::string> ActivitySourceMonitor::markerURLs() const {
    std::vector<std::string> out;
    for (const auto& entry : Files::list(sourcesDir_, /*includeHidden=*/false)) {
        // A plain file's "active" cannot be listed and contributes nothing; no need to test kinds.
        // A linked source or active folder is no source of ours.
        const std::string sourceDir = Files::join(sourcesDir_, entry);
        if (!SourceCatalog::isOwnSourceFolder(sourceDir)) continue;
        auto urls = markerURLs(Files::join(sourceDir, "active"));
        out.insert(out.end(), urls.begin(), urls.end());
    }
    return out;
}

std::vector<std::string> ActivitySourceMonitor::markerURLs(const std::string& activeDir) {
    std::vector<std::string> out;
    for (const auto& name : Files::list(activeDir, /*includeHidden=*/false)) out.push_back(Files::join(activeDir, name));
    return out;
}

bool ActivitySourceMonitor::sourceEnabled(const std::string& receiptURL) const {
    return Settings::isSourceEnabled(sourceName(receiptURL));
}

std::string ActivitySourceMonitor::sourceName(const std::string& receiptURL) const {
    const std::string sourceDir = Files::dirName(Files::dirName(receiptURL));
    if (auto rec = SourceCatalog::record(sourceDir)) return rec->name;
    return Files::baseName(sourceDir);
}

void ActivitySourceMonitor::pruneToolMarkers(const std::string& toolsDir) {
    for (const auto& name : Files::list(toolsDir, /*includeHidden=*/true)) {
        const std::string path = Files::join(toolsDir, name);
        auto attrs = Files::attributesNoFollow(path);
        if (attrs && attrs->type == FileType::Regular) continue;  // a tool in flight
        Files::removeItemQuietly(path);
    }
}

bool ActivitySourceMonitor::isDirectoryEmpty(const std::string& dir) {
    // An unlistable folder counts as empty, so its deletion is tried.
    return Files::list(dir, /*includeHidden=*/true).empty();
}
