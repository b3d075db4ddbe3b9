/*
 * Holds up to three system handles, one process activity and two power assertions, and pairs each
 * taking with a giving back. enable() and refresh() take them through createAssertions(),
 * disable() and refresh() return them through releaseAssertions(), and the stored handles, not
 * isActive_, decide what is returned.
 */
#include "engine/SleepPreventer.h"

#include "platform/RunLoop.h"
#include "platform/Services.h"

namespace {
using platform::PowerAssertions;
using platform::ProcessActivities;
using platform::Service;
}  // namespace

void SleepPreventer::enable(bool preventDisplaySleep) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (isActive_) return;
    preventDisplay_ = preventDisplaySleep;
    createAssertions();
    // On even when an assertion was refused: the stack must see the layer on, so that it is given
    // back (and retaken after a wake) like any other.
    isActive_ = true;
}

void SleepPreventer::disable() {
    TOVREL_ASSERT_MAIN_THREAD();
    // Runs without asking isActive_: when nothing is held, the checks in releaseAssertions() skip
    // every call, so a second disable changes nothing.
    releaseAssertions();
    isActive_ = false;
}

void SleepPreventer::refresh() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!isActive_) return;
    // The release comes first because createAssertions() overwrites the stored handles, after
    // which the old ones could no longer be given back.
    releaseAssertions();
    createAssertions();
}

void SleepPreventer::createAssertions() {
    activity_ = Service<ProcessActivities>::get().begin(
        ProcessActivities::userInitiated | ProcessActivities::idleSystemSleepDisabled |
            ProcessActivities::suddenTerminationDisabled,
        "Tovrel - keeping Mac awake");
    auto& assertions = Service<PowerAssertions>::get();
    PowerAssertions::AssertionID id = 0;
    // The ID is stored only on success, so a refused assertion leaves 0 in the field, which
    // releaseAssertions() takes as nothing held.
    if (assertions.createWithName(PowerAssertions::preventUserIdleSystemSleep, PowerAssertions::levelOn,
                                  "Tovrel Sleep Prevention", &id) == PowerAssertions::success)
        idleAssertion_ = id;
    if (preventDisplay_) {
        id = 0;
        if (assertions.createWithName(PowerAssertions::preventUserIdleDisplaySleep, PowerAssertions::levelOn,
                                      "Tovrel Display Awake", &id) == PowerAssertions::success)
            displayAssertion_ = id;
    }
}

void SleepPreventer::releaseAssertions() {
    auto& assertions = Service<PowerAssertions>::get();
    if (idleAssertion_ != 0) {
        assertions.release(idleAssertion_);
        idleAssertion_ = 0;
    }
    if (displayAssertion_ != 0) {
        assertions.release(displayAssertion_);
        displayAssertion_ = 0;
    }
    if (activity_) {
        Service<ProcessActivities>::get().end(*activity_);
        activity_.reset();
    }
}
