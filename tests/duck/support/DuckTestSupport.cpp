/*
 * Swaps process-wide state for the length of a test and puts it back on destruction: the settings
 * store in one class, file descriptor 2 in the other. Since each object remembers what it
 * replaced, nested ones must end in reverse order. The pixel helpers turn design points into
 * canvas points, then into pixels, and compare colours channel by channel.
 */
#include "tests/duck/support/DuckTestSupport.h"

#include <gtest/gtest.h>

#include "platform/Files.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace ducktest {

SkinStore::SkinStore()
    : store_(platform::UserDefaults::atPath(dir_.file("defaults.json"))), previous_(Settings::setD(store_.get())) {}

// Runs before the members are destroyed, so Settings lets go of the store while it still exists.
SkinStore::~SkinStore() { Settings::setD(previous_); }

StderrCapture::StderrCapture() {
    // Text buffered earlier goes to the old destination, not into the capture.
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    // Pushes out what is still buffered before descriptor 2 points back, or it would appear on the
    // real standard error.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
}

std::string StderrCapture::text() const {
    // The file holds only what has been flushed; reading does not end the capture, so later calls
    // return the longer text.
    std::fflush(stderr);
    return platform::Files::read(dir_.file("stderr")).value_or("");
}

// For example, (100, 50) gives (6, 1).
QPointF canvasPoint(QPointF design) { return {1 + 0.05 * design.x(), -1.5 + 0.05 * design.y()}; }

QColor colourAtScaled(const QImage& image, QPointF design, double pixelsPerPoint) {
    // At 2 pixels per point, design point (100, 50) becomes canvas point (6, 1) and pixel (12, 2).
    const QPointF c = canvasPoint(design) * pixelsPerPoint;
    // A plain cast would round -0.5 to 0 and read a pixel inside the image; floor gives -1, which
    // is outside it.
    return image.pixelColor(static_cast<int>(std::floor(c.x())), static_cast<int>(std::floor(c.y())));
}

QColor colourAt(const QImage& image, QPointF design, double scale) { return colourAtScaled(image, design, scale); }

::testing::AssertionResult near(const QColor& actual, int r, int g, int b, int a, int tolerance) {
    auto close = [&](int x, int y) { return std::abs(x - y) <= tolerance; };
    if (close(actual.red(), r) && close(actual.green(), g) && close(actual.blue(), b) && close(actual.alpha(), a))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "colour (" << actual.red() << ", " << actual.green() << ", "
                                         << actual.blue() << ", " << actual.alpha() << "), expected (" << r << ", "
                                         << g << ", " << b << ", " << a << ")";
}

}  // namespace ducktest
