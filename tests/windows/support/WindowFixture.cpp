/*
 * Gives each test its own settings store, turns Qt and the main run loop by hand, and writes
 * helper state to the simulated machine. For the keyboard it builds two lists: focusWalk presses
 * the key and records where the focus goes, while screenOrder works out the order from geometry.
 * Both take their names from controlName, so a test can compare them directly.
 */
#include "tests/windows/support/WindowFixture.h"

#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "sim/HelperState.h"
#include "sim/Machine.h"

#include "platform/ui/QtStyle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QScrollArea>
#include <QStyle>
#include <QTest>

#include <algorithm>
#include <functional>

namespace wintest {

void WindowTest::SetUpTestSuite() { uitest::qtApp(); }

WindowTest::WindowTest() {
    defaults = platform::UserDefaults::atPath(env.home.dir() + "/defaults.json");
    previous_ = Settings::setD(defaults.get());
}

WindowTest::~WindowTest() {
    // Windows made by the test are gone by now; their deleteLater()s are not.
    QApplication::processEvents();
    // Put back before the members are destroyed, so Settings never points at a store that defaults
    // has freed.
    Settings::setD(previous_);
}

void WindowTest::turn() {
    QApplication::processEvents();
    platform::RunLoop::main().dispatch();
}

bool WindowTest::waitUntil(const std::function<bool()>& done, double seconds) {
    const double until = platform::Clock::current().now() + seconds;
    while (!done()) {
        // The condition comes before the deadline, so one that already holds passes even with zero
        // seconds.
        if (platform::Clock::current().now() > until) return false;
        turn();
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

void WindowTest::setHelperState(bool registered, bool approved, bool sleepDisabled) {
    sim::Machine::update([&](sim::Json& state) {
        sim::HelperState::setFlag(state, "registered", registered);
        sim::HelperState::setFlag(state, "approved", approved);
        sim::HelperState::setSleepDisabled(state, sleepDisabled);
    });
    (void)TovrelHelper::shared().sleepDisabledLiveState(true);
}

void WindowTest::setHelperFault(const char* key, const std::string& text) {
    sim::Machine::update([&](sim::Json& state) { sim::HelperState::setText(state, key, text); });
}

namespace {

// An unnamed QPushButton reading OK becomes QPushButton "OK"; an unnamed control that is no button
// gives its class alone.
std::string controlName(const QWidget& control) {
    if (!control.objectName().isEmpty()) return control.objectName().toStdString();
    const auto* button = qobject_cast<const QAbstractButton*>(&control);
    return std::string(control.metaObject()->className()) + (button ? " \"" + button->text().toStdString() + "\"" : "");
}

}  // namespace

std::string WindowTest::focusName(const QWidget& control) { return controlName(control); }

std::vector<std::string> WindowTest::focusWalk(QWidget& window, int key, int limit) {
    std::vector<std::string> visited;
    QWidget* start = QApplication::focusWidget();
    // Without a focus inside the window there is no start to return to: the walk is empty and no
    // key is pressed.
    if (!start || !window.isAncestorOf(start)) return visited;
    QWidget* at = start;
    do {
        visited.push_back(focusName(*at));
        QTest::keyClick(window.windowHandle(), Qt::Key(key));
        at = QApplication::focusWidget();
    } while (at && at != start && window.isAncestorOf(at) && --limit > 0);
    // In a ring A, B, C entered at B the walk gives B, C, A. One that ends elsewhere, by leaving
    // the window, losing the focus or reaching the limit, gets an extra last entry and so differs
    // from a full round.
    if (at != start) visited.push_back(at ? "<left for " + focusName(*at) + ">" : "<no focus>");
    return visited;
}

namespace {

// The stops under `root` in screen order. A scrolling list counts as one block where it stands,
// its rows in their order inside it: a row scrolled out of view still comes before what is below
// the list.
std::vector<std::string> orderIn(const QWidget& root) {
    struct Stop {
        QRect r;
        std::vector<std::string> names;
    };
    std::vector<Stop> stops;
    std::function<void(const QWidget&)> collect = [&](const QWidget& parent) {
        for (const QObject* child : parent.children()) {
            const auto* w = qobject_cast<const QWidget*>(child);
            // Skipping a widget here also skips everything beneath it.
            if (!w || w->isWindow() || w->isHidden()) continue;
            // Mapped to the root, so stops from different depths can be compared.
            Stop stop{QRect(w->mapTo(&root, QPoint(0, 0)), w->size()), {}};
            if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled()) stop.names.push_back(controlName(*w));
            // The rows are sorted by their own call and join this one stop, so the sorting below
            // moves them as a block.
            if (const auto* scroll = qobject_cast<const QScrollArea*>(w); scroll && scroll->widget()) {
                const auto inside = orderIn(*scroll->widget());
                stop.names.insert(stop.names.end(), inside.begin(), inside.end());
            } else {
                collect(*w);
            }
            if (!stop.names.empty()) stops.push_back(std::move(stop));
        }
    };
    collect(root);
    std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.r.center().y() < b.r.center().y(); });
    // Measured from the first stop of the line, not the previous one: centres at 100, 103 and 105
    // make a line of two, and 105 starts the next.
    constexpr int sameLine = 4;
    std::vector<std::string> order;
    for (size_t first = 0; first < stops.size();) {
        size_t end = first + 1;
        while (end < stops.size() && stops[end].r.center().y() - stops[first].r.center().y() <= sameLine) ++end;
        std::stable_sort(stops.begin() + first, stops.begin() + end, [](const Stop& a, const Stop& b) { return a.r.x() < b.r.x(); });
        for (size_t i = first; i < end; ++i) order.insert(order.end(), stops[i].names.begin(), stops[i].names.end());
        first = end;
    }
    return order;
}

}  // namespace

std::vector<std::string> WindowTest::screenOrder(QWidget& window) { return orderIn(window); }

// The name is read before setStyle, which deletes the old style object and takes ownership of the
// new one.
WindowTest::ApplicationStyle::ApplicationStyle() : was(QApplication::style()->name()) {
    QApplication::setStyle(new ui::qt::Style);
}

WindowTest::ApplicationStyle::~ApplicationStyle() { QApplication::setStyle(was); }

}  // namespace wintest
