/*
 * Sets up and restores the settings store around each test, and writes source and receipt files
 * whose ages are measured on the virtual clock.
 */
#include "tests/receipts/support/ReceiptFixture.h"

#include "engine/Settings.h"

namespace Files = platform::Files;

ReceiptFixture::ReceiptFixture() {
    clock().jumpWall(platform::systemClock().wallNow() - clock().wallNow());
    defaults_ = platform::UserDefaults::atPath(home_.dir() + "/defaults.json");
    previousDefaults_ = Settings::setD(defaults_.get());
}

// This body runs before the members are destroyed, so the settings stop pointing at defaults_
// before its unique_ptr frees it.
ReceiptFixture::~ReceiptFixture() { Settings::setD(previousDefaults_); }

void ReceiptFixture::trust(const std::string& key, bool on) { Settings::setSource(key, on); }

void ReceiptFixture::recipe(const std::string& slug, const std::string& key) {
    const std::string dir = sourcesDir() + "/" + slug;
    Files::createDirectories(dir, 0700);
    Files::writeAtomically(dir + "/source.json", "{\"name\":\"" + key + "\",\"type\":\"reported\"}");
}

std::string ReceiptFixture::receipt(const std::string& slug, const std::string& id, const std::string& text,
                                    double ageSecs) {
    const std::string dir = sourcesDir() + "/" + slug + "/active";
    Files::createDirectories(dir, 0700);
    const std::string path = dir + "/" + id;
    Files::writeAtomically(path, text);
    // The age must be set after the write, which stamps the file itself; at wall time 1000, an age
    // of 90 gives 910.
    setAge(path, ageSecs);
    return path;
}

void ReceiptFixture::setAge(const std::string& path, double ageSecs) {
    Files::setModificationTime(path, clock().wallNow() - ageSecs);
}
