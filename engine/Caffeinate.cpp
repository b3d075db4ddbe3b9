/*
 * Ties the keep-awake period to the life of one child process: enable launches it, disable ends
 * it, and isActive_ makes repeated calls harmless.
 */
#include "engine/Caffeinate.h"

#include "platform/Log.h"
#include "platform/RunLoop.h"

#include <string>
#include <unistd.h>

void Caffeinate::enable(bool preventDisplaySleep) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (isActive_) return;
    platform::ProcessSpec spec;
    spec.path = "/usr/bin/caffeinate";
    spec.args = {preventDisplaySleep ? "-dis" : "-is", "-w", std::to_string(::getpid())};
    spec.out = platform::Output::Null;
    spec.err = platform::Output::Null;
    try {
        process_.emplace(platform::Process::launch(spec));
        // Skipped when launch throws, so after a failure the next enable tries again.
        isActive_ = true;
    } catch (const std::exception& e) {
        platform::logLine(std::string("[Tovrel] Failed to spawn caffeinate: ") + e.what());
    }
}

void Caffeinate::disable() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!isActive_) return;
    if (process_) {
        process_->terminate();
        // The wait ensures the child is gone before the layer reports itself off.
        process_->waitUntilExit();
    }
    process_.reset();
    isActive_ = false;
}
