#pragma once
// SleepPreventer: the keep-awake layer that holds the system's idle-sleep power assertions together
// with a process activity.
//
// While on it holds the activity "Tovrel - keeping Mac awake" (user-initiated), the assertion
// "PreventUserIdleSystemSleep" named "Tovrel Sleep Prevention" and, when enabled with the display
// flag, "PreventUserIdleDisplaySleep" named "Tovrel Display Awake". enable() on an active layer
// changes nothing (the display flag changes only through disable and enable); refresh() gives
// everything back and takes it anew with the remembered flag (after a wake).
//
// Failure: an assertion that cannot be taken is silent and the layer still counts as on.
//
// Main thread only (through SleepStack). Needs PowerAssertions and ProcessActivities installed.

#include "platform/PowerAssertions.h"
#include "platform/ProcessActivities.h"

#include <optional>

class SleepPreventer {
public:
    SleepPreventer() = default;
    virtual ~SleepPreventer() = default;
    SleepPreventer(const SleepPreventer&) = delete;
    SleepPreventer& operator=(const SleepPreventer&) = delete;

    virtual bool isActive() const { return isActive_; }

    virtual void enable(bool preventDisplaySleep = true);
    virtual void disable();
    virtual void refresh();

private:
    virtual void createAssertions();
    virtual void releaseAssertions();

    bool isActive_ = false;
    platform::PowerAssertions::AssertionID idleAssertion_ = 0;
    platform::PowerAssertions::AssertionID displayAssertion_ = 0;
    std::optional<platform::ProcessActivities::Token> activity_;
    bool preventDisplay_ = true;
};
