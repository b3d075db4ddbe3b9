#pragma once
// StepCounter: counts the steps of one walk from accelerometer samples. Two exponential moving
// averages separate gravity from the body's bounce; a step is a rising crossing of the threshold,
// at most one per excursion above it and at most one per minStepGap seconds.
//
// A plain value held and written by the walk detector; constant work per sample, no allocation.
// Thread: main thread only (through the walk detector).

#include <cstdint>
#include <optional>

struct StepCounter {
    double stepThreshold = 0.08;  // g the smoothed signal must exceed
    double minStepGap = 0.3;      // seconds between two counted steps
    double gravityAlpha = 0.05;   // weight of the newest magnitude in the gravity average
    double signalAlpha = 0.4;     // weight of the newest value in the signal average

    std::int64_t sessionSteps = 0;  // steps since the latest reset

    // One sample in g at wall time `now` (seconds); true exactly when it was counted as a step.
    bool processSample(double x, double y, double z, double now);
    // Back to the initial state; the four tuning values stay as they are.
    void reset();

private:
    double gravityEMA = 1.0;
    double signalEMA = 0.0;
    std::optional<double> lastPeakAt;
    bool aboveThreshold = false;
};
