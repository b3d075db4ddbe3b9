/*
 * Changes and reads the simulated machine for display tests by two routes: a separate simmac
 * process with captured output, and direct access from the test process through sim::Machine. The
 * readers fetch the state anew on each call, so a list kept across a change goes stale.
 */
#include "tests/display/support/DisplayFixture.h"

#include "sim/Machine.h"

DisplayFixture::DisplayFixture() = default;

platform::RunResult DisplayFixture::simmac(const std::vector<std::string>& args) {
    platform::ProcessSpec spec;
    spec.path = testenv::binPath("simmac");
    spec.args = args;
    spec.out = platform::Output::Pipe;
    spec.err = platform::Output::Pipe;
    // A non-zero exit status is returned unchecked; the caller has to test it.
    return platform::runToCompletion(spec, 30.0);
}

platform::Json DisplayFixture::status() {
    auto r = simmac({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto parsed = platform::parseJson(r.out);
    EXPECT_TRUE(parsed.has_value()) << r.out;
    // The expectation above doesn't stop the test, so bad output yields an empty object rather
    // than a dereferenced empty optional.
    return parsed ? *parsed : platform::Json::object();
}

void DisplayFixture::setLid(bool closed) {
    sim::Machine::update([&](platform::Json& s) {
        // Taken before the write below, so closing an already closed lid compares true with true
        // and skips lidChanged.
        const bool was = sim::DisplayServer::lidClosed(s);
        s["lid"]["closed"] = closed;
        // The display server sees the lid move, as it does when simmac moves it.
        if (was != closed) sim::DisplayServer::lidChanged(s, closed);
    });
}

void DisplayFixture::editDisplays(const std::function<void(platform::Json&)>& change) {
    sim::Machine::update([&](platform::Json& s) { change(sim::DisplayServer::section(s)); });
}

std::vector<platform::DisplayID> DisplayFixture::online() {
    std::vector<platform::DisplayID> ids;
    for (const auto& d : sim::DisplayServer::displays(sim::Machine::read()))
        if (d.online) ids.push_back(d.id);
    return ids;
}

std::vector<sim::DisplayServer::Display> DisplayFixture::virtualDisplays() {
    std::vector<sim::DisplayServer::Display> out;
    for (auto& d : sim::DisplayServer::displays(sim::Machine::read()))
        if (d.kind == sim::DisplayServer::Kind::virtualDisplay) out.push_back(d);
    return out;
}

sim::SimDisplayBrightness& DisplayFixture::brightness() {
    // Outlives each fixture, so any state it holds carries over to the next test.
    static sim::SimDisplayBrightness library;
    return library;
}
