#include "engine/SleepDisabledFlag.h"

#include "engine/SleepDisabledOutput.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"

namespace {

double wallNow() { return platform::Clock::current().wallNow(); }

}  // namespace

std::optional<bool> SleepDisabledFlag::liveState(bool forceRefresh) {
    TOVREL_ASSERT_MAIN_THREAD();  // the cache is the main thread's alone
    if (!forceRefresh && cache_) {
        // A negative age means the wall clock stepped back since the reading: its age is unknown,
        // so it is stale rather than fresh for as long as the step lasted.
        const double age = wallNow() - cache_->checkedAt;
        if (age >= 0 && age < cacheSeconds) return cache_->value;
    }
    auto value = read();
    // The date is taken after the reading, so a slow ioreg does not shorten the cache's life.
    cache_ = Reading{wallNow(), value};
    return value;
}

void SleepDisabledFlag::forget() {
    TOVREL_ASSERT_MAIN_THREAD();
    cache_.reset();
}

void SleepDisabledFlag::remember(std::optional<bool> value) {
    TOVREL_ASSERT_MAIN_THREAD();
    cache_ = Reading{wallNow(), value};
}

std::optional<bool> SleepDisabledFlag::read() {
    const auto result = platform::runToCompletion(
        {.path = "/usr/sbin/ioreg", .args = {"-r", "-k", "SleepDisabled"}, .out = platform::Output::Pipe,
         .err = platform::Output::Null});
    if (!result.started || result.status != 0) return std::nullopt;
    if (!platform::Text::isValidUtf8(result.out)) return std::nullopt;
    return SleepDisabledOutput::parse(result.out);
}
