#pragma once
// Surroundings for the hook tests: a fresh HOME, a preferences store of the test's own, and an
// application resource folder holding a stand-in shared hook script (or none, on request). Paths
// given to the helpers are relative to the home folder.

#include "platform/UserDefaults.h"
#include "sources/BundledSource.h"
#include "tests/common/TestEnv.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace hooktest {

class HookTestEnv {
public:
    HookTestEnv();
    ~HookTestEnv();
    HookTestEnv(const HookTestEnv&) = delete;
    HookTestEnv& operator=(const HookTestEnv&) = delete;

    const std::string& home() const { return temp_.home(); }
    std::string path(const std::string& rel) const { return home() + "/" + rel; }

    void write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const;
    std::string read(const std::string& rel) const;  // "" when missing
    bool exists(const std::string& rel) const;
    mode_t mode(const std::string& rel) const;       // of what the path leads to
    double mtime(const std::string& rel) const;
    void setOldMtime(const std::string& rel) const;  // well in the past, to see a rewrite

    // The stand-in of the application's shared hook script.
    const std::string& bundledScript() const { return bundledScript_; }
    static constexpr const char* bundledScriptText = "#!/bin/sh\n# stand-in shared hook script\nexit 0\n";
    static constexpr const char* bundledProgramText = "# stand-in program of the shared hook script\n";
    void removeBundledScript() const;
    // Puts the application's real shared hook script (from the build's resources) in place of the
    // stand-in; false when the build has none.
    bool useRealSharedScript() const;

    // Preferences of the hook flows.
    void setAuto(bool on) const;
    void setConsent(bool allowed) const;
    void trust(const std::string& key) const;

private:
    testenv::TempHome temp_;
    std::unique_ptr<platform::UserDefaults> defaults_;
    platform::UserDefaults* previousDefaults_ = nullptr;
    std::string bundledScript_;
    std::optional<std::string> oldBinDir_;
};

// A built-in row by key (aborts the test when the table lacks it).
const BundledSource& row(const char* key);

}  // namespace hooktest
