/*
 * Sets up and tears down the isolated environment, and writes the files a watcher test needs.
 * Construction aligns the virtual clock and swaps in a private preferences store, which the
 * settings verbs then change; file ages are counted from that same clock.
 */
#include "tests/observed/support/ObservedFixture.h"

#include "engine/Settings.h"
#include "platform/Files.h"

namespace Files = platform::Files;

ObservedFixture::ObservedFixture() {
    clock().jumpWall(platform::systemClock().wallNow() - clock().wallNow());
    defaults_ = platform::UserDefaults::atPath(home_.dir() + "/defaults.json");
    // The former store is kept so the destructor can put it back while defaults_ is still alive,
    // leaving Settings no dangling pointer.
    previousDefaults_ = Settings::setD(defaults_.get());
}

ObservedFixture::~ObservedFixture() { Settings::setD(previousDefaults_); }

void ObservedFixture::autoSources(bool on) { Settings::setAutoSourceEnabled(on); }

void ObservedFixture::trust(const std::string& key, bool on) { Settings::setSource(key, on); }

void ObservedFixture::recipe(const std::string& slug, const platform::Json& json) {
    const std::string dir = sourcesDir() + "/" + slug;
    Files::createDirectories(dir, 0700);
    Files::writeAtomically(dir + "/source.json", platform::writeJson(json, {.pretty = true}));
}

std::optional<std::string> ObservedFixture::heartbeat(const std::string& slug) const {
    return Files::read(heartbeatPath(slug));
}

void ObservedFixture::touch(const std::string& path, const std::string& text, double ageSecs) {
    Files::createDirectories(Files::dirName(path));
    Files::writeAtomically(path, text);
    // Must follow the write, which would otherwise leave the file with a fresh time.
    Files::setModificationTime(path, clock().wallNow() - ageSecs);
}
