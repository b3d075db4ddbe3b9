#pragma once
// The running application for the benchmarks that measure it from outside: build/bin/Tovrel (or
// the one in `binDir`), offscreen, on a home and a simulated Mac of its own, Auto on with Claude
// trusted and the hook connection consented to, so that launching it connects Claude. This
// process takes the same HOME and SIMMAC_ROOT, so the hooks and the simmac runs it makes reach
// that application.
#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/ToolPaths.h"
#include "platform/UserDefaults.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace benchapp {

// Polls `done` every millisecond for at most `seconds`.
inline bool waitFor(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The command Tovrel installed in `home` for Claude's hook `event`; empty when there is none.
inline std::string hookCommand(const std::string& home, const std::string& event) {
    namespace Files = platform::Files;
    using platform::Json;
    const auto doc = platform::parseJson(Files::read(home + "/.claude/settings.json").value_or(""));
    if (!doc || !doc->is_object() || !doc->contains("hooks")) return "";
    for (const auto& group : (*doc)["hooks"].value(event, Json::array()))
        for (const auto& hook : group.value("hooks", Json::array())) {
            const std::string c = hook.value("command", "");
            if (c.find("tovrel-source-hook") != std::string::npos) return c;
        }
    return "";
}

class RunningApp {
public:
    explicit RunningApp(const std::string& binDir = platform::ToolPaths::binDir()) {
        namespace Files = platform::Files;
        char pattern[] = "/tmp/tovrel-bench-XXXXXX";
        base_ = ::mkdtemp(pattern);
        home_ = base_ + "/home";
        Files::createDirectories(home_ + "/.claude", 0700);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("SIMMAC_ROOT", (base_ + "/sim").c_str(), 1);
        auto prefs = platform::UserDefaults::atPath(home_ + "/Library/Preferences/app.gettovrel.json");
        Settings::setD(prefs.get());
        Settings::setAutoSourceEnabled(true);
        Settings::setSource("Claude", true);
        Settings::setReportedHookConnectionAllowed(true);
        Settings::setD(nullptr);
        Files::writeAtomically(home_ + "/.claude/settings.json", "{}\n");

        platform::ProcessSpec spec{binDir + "/Tovrel", {}, platform::Output::Null, platform::Output::Null,
                                   {"QT_QPA_PLATFORM=offscreen", "TOVREL_TEST=1"}};
        app_ = platform::Process::launch(spec);
        // Launching connects Claude; the first poll then finds nothing working.
        ready_ = waitFor([&] { return !command("UserPromptSubmit").empty() && Files::exists(statusPath()); }, 30);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    ~RunningApp() {
        if (app_ && app_->isRunning()) {
            ::kill(app_->pid(), SIGTERM);
            if (!app_->waitFor(20)) app_->kill();
        }
        platform::Files::removeItem(base_);
    }
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    bool ready() { return ready_ && app_ && app_->isRunning(); }
    pid_t pid() const { return app_->pid(); }
    const std::string& home() const { return home_; }
    const std::string& base() const { return base_; }
    std::string statusPath() const { return home_ + "/.tovrel/status.json"; }
    std::string command(const std::string& event) const { return hookCommand(home_, event); }

    std::optional<platform::Json> status() const {
        return platform::parseJson(platform::Files::read(statusPath()).value_or(""));
    }
    bool statusHas(const char* key) const {
        const auto doc = status();
        return doc && doc->is_object() && doc->contains(key);
    }

private:
    std::string base_, home_;
    std::optional<platform::Process> app_;
    bool ready_ = false;
};

}  // namespace benchapp
