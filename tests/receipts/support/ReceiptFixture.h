#pragma once
// A hermetic home with a virtual clock whose wall time is the real one (so files written now are
// fresh), a preferences store of its own, and verbs to lay out sources and receipts.

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"
#include "tests/common/TestEnv.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class ReceiptFixture : public ::testing::Test {
protected:
    ReceiptFixture();
    ~ReceiptFixture() override;

    platform::VirtualClock& clock() { return clockScope_.clock(); }
    const std::string& home() const { return home_.home(); }
    std::string sourcesDir() const { return home_.home() + "/.tovrel/sources"; }

    void trust(const std::string& key, bool on = true);
    // Writes source.json naming `key` in the folder `slug`.
    void recipe(const std::string& slug, const std::string& key);
    // Writes a receipt `ageSecs` old (by the virtual wall clock); returns its path.
    std::string receipt(const std::string& slug, const std::string& id, const std::string& text, double ageSecs = 0);
    void setAge(const std::string& path, double ageSecs);

private:
    testenv::TempHome home_;
    platform::VirtualClockScope clockScope_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    platform::UserDefaults* previousDefaults_ = nullptr;
};
