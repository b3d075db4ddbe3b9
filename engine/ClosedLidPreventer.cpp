/*
 * Takes and releases one system power assertion, whose ID also serves as the held marker: 0 means
 * none, so repeated calls change nothing.
 */
#include "engine/ClosedLidPreventer.h"

#include "platform/RunLoop.h"
#include "platform/Services.h"

using platform::PowerAssertions;

bool ClosedLidPreventer::enable() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (assertionID_ != 0) return true;
    PowerAssertions::AssertionID id = 0;
    if (platform::Service<PowerAssertions>::get().createWithName(PowerAssertions::preventSystemSleep,
                                                                 PowerAssertions::levelOn, "Tovrel Closed-Lid Mode",
                                                                 &id) != PowerAssertions::success)
        return false;
    // Stored only on success; after a refusal it stays 0 and enable can ask again.
    assertionID_ = id;
    isEnabled_ = true;
    return true;
}

void ClosedLidPreventer::disable() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (assertionID_ != 0) {
        platform::Service<PowerAssertions>::get().release(assertionID_);
        // Without this, the next enable would return true while holding nothing.
        assertionID_ = 0;
    }
    isEnabled_ = false;
}
