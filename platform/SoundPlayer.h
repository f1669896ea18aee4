#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillon {

// Plays sounds: a sound file, or a named sound of the desktop's sound theme.
// A play that starts returns true and calls `finished` once, on the main
// thread, when the sound has ended (played out or stopped); one that cannot
// start returns false and calls nothing.
class SoundPlayer {
public:
    using Finished = std::function<void()>;
    virtual ~SoundPlayer() = default;
    virtual bool playFile(const std::filesystem::path& file, Finished finished) = 0;
    virtual bool playNamed(const std::string& name, Finished finished) = 0;

    // The process's player, as the process set it (ServiceNotSet before).
    static SoundPlayer& shared();
    static void setShared(std::shared_ptr<SoundPlayer> player);
};

}  // namespace quillon
