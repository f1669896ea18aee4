#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "quillon/script/ManagedValue.h"
#include "shell/page/Command.h"

namespace quillon {

// `Sound`: plays a sound file of the application's resources or a named
// sound of the desktop's sound theme, and calls the page back with the
// sound's name when it has finished. Runs in the page process (libcanberra
// in the extension): sounds need no display and no state of the app. Each
// play keeps its own callback until it ends, so that plays of one name that
// overlap each call their own.
class Sound : public Command, public std::enable_shared_from_this<Sound> {
public:
    explicit Sound(const std::shared_ptr<WindowControllerHandle>& windowController) : Command(windowController) {}
    static void describe(script::ClassBuilder<Sound>& c) {
        c.name("Sound");
        c.method("play:onComplete:", &Sound::play, "play");
        c.method("playSystem:onComplete:", &Sound::playSystem, "playSystem");
        c.property("cb", &Sound::cb, &Sound::setCb);
    }

    void play(const std::string& path, script::Value callback);
    void playSystem(const std::string& name, script::Value callback);

    script::Value cb() const { return cb_; }
    void setCb(script::Value value) { cb_ = std::move(value); }

private:
    struct Playback {
        std::string name;
        script::ManagedValue callback;
    };
    // Starts a play; `start` gives whether it started.
    template <typename Start>
    void playSound(const std::string& name, const script::Value& callback, Start start);
    // The end of a play that had a callback.
    void soundDidFinish(std::uint64_t playback);

    std::map<std::uint64_t, Playback> playbacks_;
    std::uint64_t lastPlayback_ = 0;
    script::Value cb_;
};

}  // namespace quillon
