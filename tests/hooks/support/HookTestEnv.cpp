#include "tests/hooks/support/HookTestEnv.h"

#include "engine/Settings.h"
#include "platform/Files.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "sources/BundledSources.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace hooktest {

namespace Files = platform::Files;

HookTestEnv::HookTestEnv() {
    defaults_ = platform::UserDefaults::atPath(temp_.dir() + "/defaults.json");
    previousDefaults_ = Settings::setD(defaults_.get());
    // Must be read before the variable is overwritten below. It stays empty when the variable was
    // unset, so the destructor can unset it again, and useRealSharedScript later copies from this
    // folder.
    if (const char* bin = std::getenv("TOVREL_BIN_DIR")) oldBinDir_ = bin;
    const std::string bin = temp_.dir() + "/app-bin";
    ::setenv("TOVREL_BIN_DIR", bin.c_str(), 1);
    bundledScript_ = bin + "/Resources/tovrel-source-hook.sh";
    Files::createDirectories(bin + "/Resources");
    Files::writeAtomically(bundledScript_, bundledScriptText, 0755);
    for (const auto& name : ActivitySourceHookInstaller::scriptPrograms())
        Files::writeAtomically(bin + "/Resources/" + name, bundledProgramText, 0644);
}

HookTestEnv::~HookTestEnv() {
    // Settings holds a bare pointer to this object's store, so the previous one must return before
    // the members are destroyed.
    Settings::setD(previousDefaults_);
    if (oldBinDir_) ::setenv("TOVREL_BIN_DIR", oldBinDir_->c_str(), 1);
    else ::unsetenv("TOVREL_BIN_DIR");
}

// Removing the old item first means a link at that name is replaced, not written through. The mode
// is set again at the end so that it is exact whatever the umask.
void HookTestEnv::write(const std::string& rel, const std::string& bytes, mode_t mode) const {
    Files::createDirectories(Files::dirName(path(rel)));
    Files::removeItem(path(rel));
    Files::writeAtomically(path(rel), bytes, mode, /*followLink=*/false);
    Files::setMode(path(rel), mode);
}

// A missing file reads as "", the same as an empty one; use exists to tell them apart.
std::string HookTestEnv::read(const std::string& rel) const { return Files::read(path(rel)).value_or(""); }
bool HookTestEnv::exists(const std::string& rel) const { return Files::exists(path(rel)); }

// Gives 0 for a missing file, which fails a comparison with any real mode.
mode_t HookTestEnv::mode(const std::string& rel) const {
    auto a = Files::attributes(path(rel));
    return a ? a->mode : 0;
}

double HookTestEnv::mtime(const std::string& rel) const {
    auto a = Files::attributes(path(rel));
    return a ? a->modificationTime : 0;
}

void HookTestEnv::setOldMtime(const std::string& rel) const { Files::setModificationTime(path(rel), 1000000000.0); }

void HookTestEnv::removeBundledScript() const { Files::removeItem(bundledScript_); }

// False means there was no outer TOVREL_BIN_DIR or a file could not be read there. Stubs not yet
// replaced at that point remain, so a caller should go on only after true.
bool HookTestEnv::useRealSharedScript() const {
    if (!oldBinDir_) return false;
    auto bytes = Files::read(*oldBinDir_ + "/Resources/tovrel-source-hook.sh");
    if (!bytes) return false;
    Files::writeAtomically(bundledScript_, *bytes, 0755);
    for (const auto& name : ActivitySourceHookInstaller::scriptPrograms()) {
        auto program = Files::read(*oldBinDir_ + "/Resources/" + name);
        if (!program) return false;
        Files::writeAtomically(Files::dirName(bundledScript_) + "/" + name, *program, 0644);
    }
    return true;
}

void HookTestEnv::setAuto(bool on) const { Settings::setAutoSourceEnabled(on); }
void HookTestEnv::setConsent(bool allowed) const { Settings::setReportedHookConnectionAllowed(allowed); }
void HookTestEnv::trust(const std::string& key) const { Settings::setSource(key, true); }

const BundledSource& row(const char* key) {
    const BundledSource* r = BundledSources::sourceForKey(key);
    if (!r) {
        // A reference cannot stand for a missing row, so the key is reported first and the process
        // then stops.
        ADD_FAILURE() << "no built-in row " << key;
        std::abort();
    }
    return *r;
}

}  // namespace hooktest
