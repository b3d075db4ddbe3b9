#pragma once
// Stand-ins for the helper client's tests: a service manager whose one daemon registration the test
// keeps and changes, and an `ioreg` that prints what the test says (the system's "SleepDisabled").

#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "tests/common/TestEnv.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace helpertest {

class FakeDaemonService : public platform::AppService {
public:
    Status status() const override { return status_; }
    void registerService() override {
        ++registrations;
        if (onRegister) onRegister();
        if (!registerError.empty()) throw platform::ServiceError(registerError);
    }
    void unregisterService() override {
        if (!unregisterError.empty()) throw platform::ServiceError(unregisterError);
        status_ = Status::notRegistered;
    }
    Status status_ = Status::enabled;
    int registrations = 0;
    std::function<void()> onRegister;
    std::string registerError, unregisterError;
};

// Hands out one fake registration that the test keeps and changes.
class FakeServiceManager : public platform::ServiceManager {
public:
    std::unique_ptr<platform::AppService> daemon(const std::string& plistName) override {
        lastPlist = plistName;
        struct Forward : platform::AppService {
            FakeDaemonService* to;
            Status status() const override { return to->status(); }
            void registerService() override { to->registerService(); }
            void unregisterService() override { to->unregisterService(); }
        };
        auto f = std::make_unique<Forward>();
        f->to = &service;
        return f;
    }
    void openSystemSettingsLoginItems() override { ++loginItemsOpened; }
    FakeDaemonService service;
    std::string lastPlist;
    int loginItemsOpened = 0;
};

// The stand-in `ioreg` in a tool folder of its own (TOVREL_BIN_DIR while the object lasts): it prints
// what set() gave it, exits with that status and counts its runs.
class StandInIoreg {
public:
    StandInIoreg() {
        if (const char* v = std::getenv("TOVREL_BIN_DIR")) oldBin_ = v;
        ::setenv("TOVREL_BIN_DIR", tools_.path().c_str(), 1);
        set("    \"SleepDisabled\" = No\n", 0);
    }
    ~StandInIoreg() {
        if (oldBin_) ::setenv("TOVREL_BIN_DIR", oldBin_->c_str(), 1);
        else ::unsetenv("TOVREL_BIN_DIR");
    }
    StandInIoreg(const StandInIoreg&) = delete;
    StandInIoreg& operator=(const StandInIoreg&) = delete;

    void set(const std::string& output, int status) {
        platform::Files::writeAtomically(tools_.file("ioreg.out"), output);
        platform::Files::writeAtomically(
            tools_.file("ioreg"),
            "#!/bin/sh\necho run >> '" + tools_.file("ioreg.runs") + "'\ncat '" + tools_.file("ioreg.out") +
                "'\nexit " + std::to_string(status) + "\n",
            0755);
    }
    // The system's flag: sleep switched off (true) or on.
    void sleepDisabled(bool on) { set(on ? "\"SleepDisabled\" = Yes\n" : "\"SleepDisabled\" = No\n", 0); }
    size_t runs() const {
        const std::string text = platform::Files::read(tools_.file("ioreg.runs")).value_or("");
        size_t n = 0;
        for (char c : text) n += c == '\n';
        return n;
    }
    void removeTool() { platform::Files::removeItem(tools_.file("ioreg")); }

private:
    testenv::TempDir tools_;
    std::optional<std::string> oldBin_;
};

}  // namespace helpertest
