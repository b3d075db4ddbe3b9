#include "duck/StepCounter.h"

#include <cmath>

bool StepCounter::processSample(double x, double y, double z, double now) {
    const double m = std::sqrt(x * x + y * y + z * z);
    gravityEMA += (m - gravityEMA) * gravityAlpha;
    const double s = m - gravityEMA;
    signalEMA += (s - signalEMA) * signalAlpha;
    if (!(signalEMA > stepThreshold)) {
        aboveThreshold = false;
        return false;
    }
    if (aboveThreshold) return false;  // still the same excursion
    // A crossing too soon after the last step is not counted, and since aboveThreshold is now set it
    // cannot be counted later either: the signal must fall back first.
    aboveThreshold = true;
    if (lastPeakAt && now - *lastPeakAt < minStepGap) return false;
    lastPeakAt = now;
    ++sessionSteps;
    return true;
}

void StepCounter::reset() {
    sessionSteps = 0;
    gravityEMA = 1.0;
    signalEMA = 0.0;
    lastPeakAt.reset();
    aboveThreshold = false;
}
