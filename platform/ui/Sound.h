#pragma once
// A system sound by name ("Tink"), played at a volume. Sound::named() answers nullptr when the
// system has no sound of that name (or no sound service is installed): the caller then plays
// nothing. The simulated Mac records each sound played with its volume.
//
// Thread: main thread only.

#include <memory>
#include <string>

namespace ui {

class Sound {
public:
    static std::unique_ptr<Sound> named(const std::string& name);

    const std::string& name() const { return name_; }
    double volume() const { return volume_; }
    void setVolume(double volume);  // clamped to 0..1
    // Answers whether it played.
    bool play();

private:
    explicit Sound(std::string name) : name_(std::move(name)) {}
    std::string name_;
    double volume_ = 1.0;
};

}  // namespace ui
