/*
 * Turns messages of the root power domain into lid changes. start() takes a first reading as the
 * baseline, then acquires the service, the port and the notifier in that order; interestMessage()
 * compares later readings with the baseline, and stop() gives the objects back in reverse. A
 * non-null `port_` is what marks the monitor as armed.
 */
#include "engine/LidMonitor.h"

#include "platform/RunLoop.h"
#include "platform/Services.h"

using platform::RootPowerDomain;

namespace {
RootPowerDomain& domain() { return platform::Service<RootPowerDomain>::get(); }
}  // namespace

LidMonitor::~LidMonitor() { stop(); }

std::optional<bool> LidMonitor::readClamshellState() {
    RootPowerDomain::Object service = domain().matchingService(RootPowerDomain::serviceClass);
    if (service == 0) return std::nullopt;
    auto value = domain().property(service, RootPowerDomain::clamshellStateKey);
    // Released before the value is checked, so that both outcomes below give the service back.
    domain().release(service);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

void LidMonitor::start() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (port_) return;
    isClosed = readClamshellState();
    if (!isClosed) return;  // no lid (or unreadable): nothing to watch
    service_ = domain().matchingService(RootPowerDomain::serviceClass);
    if (service_ == 0) return;
    port_ = domain().createNotificationPort();
    if (!port_) {
        domain().release(service_);
        service_ = 0;
        return;
    }
    port_->deliverOnMainQueue();
    int result = domain().addInterestNotification(
        *port_, service_, RootPowerDomain::generalInterest, [this](std::uint32_t) { interestMessage(); }, &notifier_);
    // A refusal comes after the port and the service were acquired, and stop() frees both; it
    // skips `notifier_` while that is 0.
    if (result != 0) stop();
}

void LidMonitor::stop() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (notifier_ != 0) {
        domain().release(notifier_);
        notifier_ = 0;
    }
    port_.reset();
    if (service_ != 0) {
        domain().release(service_);
        service_ = 0;
    }
}

void LidMonitor::interestMessage() {
    // Messages do not say what changed; most are about something other than the lid.
    auto state = readClamshellState();
    if (!state) return;
    if (isClosed && *isClosed == *state) return;
    // Stored before the callback, so that a handler reading `isClosed` sees the state it is told
    // about.
    isClosed = state;
    if (onChange) onChange(*state);
}
