#pragma once
// A hermetic home for the watcher: its own HOME and preferences store, and a virtual clock whose
// wall time starts at the real one (so files touched now are fresh) and which drives the watcher's
// poll timer and the receipt monitor's queue. Verbs lay out recipes and read heartbeats.

#include "platform/Json.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"
#include "sources/ExternalSourceWatcher.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

class ObservedFixture : public ::testing::Test {
protected:
    ObservedFixture();
    ~ObservedFixture() override;

    platform::VirtualClock& clock() { return clockScope_.clock(); }
    const std::string& home() const { return home_.home(); }
    const std::string& scratch() const { return home_.dir(); }  // outside HOME, for the test's own files
    std::string sourcesDir() const { return home_.home() + "/.tovrel/sources"; }

    void autoSources(bool on);
    void trust(const std::string& key, bool on = true);
    // Writes <slug>/source.json with the given recipe.
    void recipe(const std::string& slug, const platform::Json& json);
    std::string heartbeatPath(const std::string& slug) const { return sourcesDir() + "/" + slug + "/active/state"; }
    // The heartbeat's text, or nullopt when there is none.
    std::optional<std::string> heartbeat(const std::string& slug) const;
    // Writes a file (parents made) `ageSecs` old by the virtual wall clock.
    void touch(const std::string& path, const std::string& text = "", double ageSecs = 0);
    // One watcher poll interval.
    void poll() { clock().advance(ExternalSourceWatcher::POLL); }

private:
    testenv::TempHome home_;
    platform::VirtualClockScope clockScope_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    platform::UserDefaults* previousDefaults_ = nullptr;
};
