#pragma once
// Shared by the duck tests: a private preferences store for the chosen skin, and pixel reading in
// the duck's design units.

#include "duck/DuckImage.h"
#include "engine/Settings.h"
#include "platform/UserDefaults.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPointF>

#include <memory>
#include <string>

namespace ducktest {

// Settings read and write a store of the test's own for its lifetime.
class SkinStore {
public:
    SkinStore();
    ~SkinStore();
    void choose(const std::string& skinId) { Settings::setSkinId(skinId); }

private:
    testenv::TempDir dir_;
    std::unique_ptr<platform::UserDefaults> store_;
    platform::UserDefaults* previous_ = nullptr;
};

// The canvas point, in points, of a design point: (1 + 0.05·X, −1.5 + 0.05·Y).
QPointF canvasPoint(QPointF design);
// The colour of the pixel under a design point, in an image rendered at `scale` pixels per point.
QColor colourAt(const QImage& image, QPointF design, double scale);
// The same for an image scaled by size/22 (the About duck).
QColor colourAtScaled(const QImage& image, QPointF design, double pixelsPerPoint);

// Sends standard error to a file for its lifetime, for the log lines.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;

private:
    testenv::TempDir dir_;
    int saved_ = -1;
};

// Colour channels 0…255 compared with a tolerance that antialiasing and rounding leave.
::testing::AssertionResult near(const QColor& actual, int r, int g, int b, int a = 255, int tolerance = 3);

}  // namespace ducktest
