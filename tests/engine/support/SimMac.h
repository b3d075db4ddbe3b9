#pragma once
// Test support for the engine's tests against the simulated Mac: a hermetic sim root and HOME with
// the simulated power services installed, and `simmac` run as a separate process, as a user would.

#include "platform/Json.h"
#include "platform/Services.h"
#include "sim/SimPowerAssertions.h"
#include "sim/SimPowerSources.h"
#include "sim/SimRootPowerDomain.h"
#include "tests/common/TestEnv.h"

#include <string>
#include <vector>

namespace enginetest {

// Exit status of `simmac ARGS...`; its standard error goes to `err` when given.
int simmac(const std::vector<std::string>& args, std::string* err = nullptr);
// `simmac status`, parsed; fails the test (and answers an empty object) when it is not JSON.
platform::Json simmacStatus();

// The assertions of `simmac status` held by `pid` whose type is `type`.
std::vector<platform::Json> assertionsOf(const platform::Json& status, long long pid, const std::string& type);

// A fresh simulated Mac with the power services installed for the life of the object.
class SimMac {
public:
    SimMac();
    ~SimMac();

    testenv::TempHome env;
    sim::SimPowerAssertions assertions;
    sim::SimProcessActivities activities;
    sim::SimPowerSources powerSources;
    sim::SimRootPowerDomain rootDomain;

private:
    platform::ServiceScope<platform::PowerAssertions> assertionsScope_{&assertions};
    platform::ServiceScope<platform::ProcessActivities> activitiesScope_{&activities};
    platform::ServiceScope<platform::PowerSources> powerSourcesScope_{&powerSources};
    platform::ServiceScope<platform::RootPowerDomain> rootDomainScope_{&rootDomain};
};

}  // namespace enginetest
