/*
 * Runs the simmac binary as a child process and gives tests its exit status, error text or parsed
 * status. Filtering works on a status already fetched, so several checks can share one snapshot.
 */
#include "tests/engine/support/SimMac.h"

#include "platform/Process.h"

#include <gtest/gtest.h>

namespace enginetest {

using platform::Json;

int simmac(const std::vector<std::string>& args, std::string* err) {
    platform::ProcessSpec spec;
    spec.path = testenv::binPath("simmac");
    spec.args = args;
    spec.out = platform::Output::Null;
    spec.err = platform::Output::Pipe;
    platform::RunResult r = platform::runToCompletion(spec, 30.0);
    if (err) *err = r.err;
    // A process that never started gives -1, which no check for 0 or 2 can take for a real exit.
    return r.started ? r.status : -1;
}

Json simmacStatus() {
    platform::ProcessSpec spec;
    spec.path = testenv::binPath("simmac");
    spec.args = {"status"};
    spec.out = platform::Output::Pipe;
    platform::RunResult r = platform::runToCompletion(spec, 30.0);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    auto parsed = platform::parseJson(r.out);
    EXPECT_TRUE(parsed && parsed->is_object()) << r.out;
    // The checks above do not return early, so a bad answer still needs a value that callers can
    // index.
    return parsed && parsed->is_object() ? *parsed : Json::object();
}

std::vector<Json> assertionsOf(const Json& status, long long pid, const std::string& type) {
    std::vector<Json> out;
    if (!status.contains("assertions")) return out;
    for (const Json& a : status["assertions"])
        if (a.value("pid", 0LL) == pid && a.value("type", std::string()) == type) out.push_back(a);
    return out;
}

SimMac::SimMac() = default;
SimMac::~SimMac() = default;

}  // namespace enginetest
