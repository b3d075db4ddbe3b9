/*
 * Looks a sound up by name and plays it through the system sound service, at a volume kept within
 * range.
 */
#include "platform/ui/Sound.h"

#include "platform/Services.h"
#include "platform/SystemSounds.h"

#include <algorithm>

namespace ui {

std::unique_ptr<Sound> Sound::named(const std::string& name) {
    if (!platform::Service<platform::SystemSounds>::installed()) return nullptr;
    if (!platform::Service<platform::SystemSounds>::get().exists(name)) return nullptr;
    return std::unique_ptr<Sound>(new Sound(name));
}

// For example, 1.5 becomes 1.0 and -0.2 becomes 0.0.
void Sound::setVolume(double volume) { volume_ = std::clamp(volume, 0.0, 1.0); }

bool Sound::play() {
    // Checked again on each play, since the service may have been removed after named() succeeded.
    if (!platform::Service<platform::SystemSounds>::installed()) return false;
    return platform::Service<platform::SystemSounds>::get().play(name_, volume_);
}

}  // namespace ui
