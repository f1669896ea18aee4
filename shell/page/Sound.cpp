/*
 * Plays bundled or desktop-theme sounds and routes each finished play back to its own script
 * callback, keyed by a per-object play number.
 */
#include "shell/page/Sound.h"

#include "platform/SoundPlayer.h"
#include "quillon/core/SystemLog.h"
#include "quillon/script/Class.h"
#include "shell/common/ResourcePath.h"
#include "shell/page/CommandRegistry.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(Sound);

template <typename Start>
void Sound::playSound(const std::string& name, const script::Value& callback, Start start) {
    // Without a callback or with an empty name the sound still starts, with an empty finish
    // handler and nothing recorded.
    if (callback.isNullish() || name.empty()) {
        start(SoundPlayer::Finished());
        return;
    }
    // Play numbers start at 1 and only grow, so a late finish never matches a newer play.
    const std::uint64_t playback = ++lastPlayback_;
    playbacks_.emplace(playback, Playback{name, script::ManagedValue(callback)});
    // Held weakly: a sound that outlives the page object calls nothing.
    std::weak_ptr<Sound> self = weak_from_this();
    // A play that fails to start is forgotten at once, so its callback is never called.
    if (!start([self, playback] {
            if (auto sound = self.lock()) sound->soundDidFinish(playback);
        }))
        playbacks_.erase(playback);
}

void Sound::play(const std::string& path, script::Value callback) {
    auto file = bundleResourcePath(path);
    if (!file) return;
    const std::string name = file->filename().string();
    SystemLog::log("Callback: %@, Sound: %@, Name: %@",
                   {callback.isNullish() ? std::string("(null)") : callback.toString(), file->string(), name});
    // The reference captures are used only while playSound runs, before this call returns.
    playSound(name, callback, [&](SoundPlayer::Finished finished) {
        return SoundPlayer::shared().playFile(*file, std::move(finished));
    });
}

void Sound::playSystem(const std::string& name, script::Value callback) {
    if (name.find('\0') != std::string::npos) return;  // names no sound, not a shorter name's
    playSound(name, callback, [&](SoundPlayer::Finished finished) {
        return SoundPlayer::shared().playNamed(name, std::move(finished));
    });
}

void Sound::soundDidFinish(std::uint64_t playback) {
    auto it = playbacks_.find(playback);
    if (it == playbacks_.end()) return;
    const Playback ended = std::move(it->second);
    playbacks_.erase(it);
    if (!ended.callback) return;  // dropped with its page
    // The callback sits in `cb_`, which scripts see as "cb", only while it runs with the sound's
    // name.
    cb_ = ended.callback.value();
    if (cb_.isFunction()) cb_.call({script::Value::string(cb_.context(), ended.name)});
    cb_ = script::Value();
}

}  // namespace quillon
