#pragma once
// The controller's fixture with verbs for the displays of the simulated Mac: its built-in panel and
// the program's virtual display as the display server holds them, the lid moved as a user would and
// seen by the controller, and the settled screen passes. Main thread only.

#include "tests/app/support/ControllerFixture.h"

#include "platform/RunLoop.h"
#include "sim/DisplayServer.h"
#include "sim/Machine.h"

#include <cstdlib>
#include <functional>
#include <optional>

namespace apptest {

class ScreenTest : public ControllerTest {
protected:
    // The panel's first mode, current on a fresh Mac, and its 1352 x 878 point mode (index 3).
    static constexpr VirtualDisplay::Mode kPanel{3024, 1964, 1512, 982, 120.0};
    static constexpr VirtualDisplay::Mode kScaled{2704, 1756, 1352, 878, 120.0};

    ~ScreenTest() override { ::unsetenv("TOVREL_NO_MIRROR"); }

    static double brightness() { return sim::DisplayServer::builtinBrightness(sim::Machine::read()); }
    // Changes the display server's section in place (sim/DisplayServer.h).
    static void editDisplays(const std::function<void(platform::Json&)>& change) {
        sim::Machine::update([&](platform::Json& s) { change(sim::DisplayServer::section(s)); });
    }
    static void setPanelMode(int index) {
        editDisplays([&](platform::Json& d) { d["builtin"]["currentMode"] = index; });
    }
    // The program's virtual display on the simulated Mac, if there is one.
    static std::optional<sim::DisplayServer::Display> phantom() {
        for (auto& d : sim::DisplayServer::displays(sim::Machine::read()))
            if (d.kind == sim::DisplayServer::Kind::virtualDisplay) return d;
        return std::nullopt;
    }
    static bool mirrored() {
        const auto p = phantom();
        return p && p->mirrorOf == sim::DisplayServer::kBuiltinID;
    }
    // A fresh Mac's displays, an open lid, nothing in front and no veto from the environment, for
    // the next case of a table on a relaunched controller.
    void freshMac() {
        sim::Machine::update([](platform::Json& s) {
            s.erase("displays");
            s["lid"]["closed"] = false;
        });
        simmac({"frontmost", "none"});
        ::unsetenv("TOVREL_NO_MIRROR");
    }
    // The lid moved on the simulated Mac, and seen by the controller's lid monitor.
    void lid(bool closed) {
        simmac({"lid", closed ? "closed" : "open"});
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return c().lidMonitor.isClosed == closed; }, 10));
    }
    void settle() { advance(MenuController::SCREEN_SETTLE_SECS); }
    // Engaged, with every pass the engagement brings about run (the one the mirror's own change
    // schedules included).
    void engageSettled() {
        c().engage();
        advance(5);
    }
};

}  // namespace apptest
