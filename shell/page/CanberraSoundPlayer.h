#pragma once

#include <memory>

#include "platform/SoundPlayer.h"

namespace quillon {

// Sounds through libcanberra: files by name, named sounds from the sound
// theme; the end of each reaches the main thread. The sound stack (libcanberra
// and the codecs it brings) is loaded at the first play, not with the page
// process: most pages never play a sound. When it cannot be loaded nothing
// plays, as when its context cannot be made.
class CanberraSoundPlayer : public SoundPlayer {
public:
    CanberraSoundPlayer();
    ~CanberraSoundPlayer() override;
    bool playFile(const std::filesystem::path& file, Finished finished) override;
    bool playNamed(const std::string& name, Finished finished) override;

private:
    struct Stack;
    bool play(const char* property, const std::string& value, Finished finished);
    std::unique_ptr<Stack> stack_;  // none until the first play, or when it failed to load
    bool loadTried_ = false;
    unsigned nextId_ = 1;
};

}  // namespace quillon
