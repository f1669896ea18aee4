#pragma once

#include "platform/SoundPlayer.h"

struct ca_context;

namespace quillon {

// Sounds through libcanberra: files by name, named sounds from the sound
// theme; the end of each reaches the main thread.
class CanberraSoundPlayer : public SoundPlayer {
public:
    CanberraSoundPlayer();
    ~CanberraSoundPlayer() override;
    bool playFile(const std::filesystem::path& file, Finished finished) override;
    bool playNamed(const std::string& name, Finished finished) override;

private:
    bool play(const char* property, const std::string& value, Finished finished);
    ca_context* context_ = nullptr;
    unsigned nextId_ = 1;
};

}  // namespace quillon
