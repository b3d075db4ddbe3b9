#pragma once
// ClosedLidPreventer: the keep-awake layer that holds the "PreventSystemSleep" power assertion
// named "Tovrel Closed-Lid Mode", which keeps the system awake with the lid shut (the system honours
// it on AC power only; on battery the helper layer covers that case).
//
// enable() holds at most one assertion and answers whether it is held afterwards; a refused
// assertion leaves the layer off, silently. disable() gives it back and is harmless when off.
//
// Main thread only (through SleepStack). Needs PowerAssertions installed.

#include "platform/PowerAssertions.h"

class ClosedLidPreventer {
public:
    ClosedLidPreventer() = default;
    virtual ~ClosedLidPreventer() = default;
    ClosedLidPreventer(const ClosedLidPreventer&) = delete;
    ClosedLidPreventer& operator=(const ClosedLidPreventer&) = delete;

    virtual bool isEnabled() const { return isEnabled_; }

    virtual bool enable();
    virtual void disable();

private:
    bool isEnabled_ = false;
    platform::PowerAssertions::AssertionID assertionID_ = 0;
};
