#pragma once
// A simulated Mac of its own for each display test: a fresh HOME and sim root, the simulated display
// server installed as the platform's displays, virtual displays and brightness library, and verbs
// that change the machine the way the user or `simmac` would.

#include "platform/Process.h"
#include "platform/Services.h"
#include "sim/DisplayServer.h"
#include "sim/SimDisplayBrightness.h"
#include "sim/SimDisplays.h"
#include "sim/SimVirtualDisplays.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class DisplayFixture : public ::testing::Test {
protected:
    DisplayFixture();

    // `simmac ARGS...` as another process, output piped.
    static platform::RunResult simmac(const std::vector<std::string>& args);
    // `simmac status` parsed.
    static platform::Json status();

    static void setLid(bool closed);
    // Changes state["displays"] (the built-in entry written out in full) in place.
    static void editDisplays(const std::function<void(platform::Json& displays)>& change);
    static std::vector<platform::DisplayID> online();
    static std::vector<sim::DisplayServer::Display> virtualDisplays();

    // One brightness library object for the whole test binary: the backlight binds it once per
    // process, as the application does.
    static sim::SimDisplayBrightness& brightness();

    testenv::TempHome home;
    sim::SimDisplays displays;
    sim::SimVirtualDisplays virtuals;
    platform::ServiceScope<platform::Displays> displaysScope{&displays};
    platform::ServiceScope<platform::VirtualDisplays> virtualsScope{&virtuals};
    platform::ServiceScope<platform::DisplayBrightness> brightnessScope{&brightness()};
};
