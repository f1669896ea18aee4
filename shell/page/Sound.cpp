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
    SoundPlayer::Finished finished;
    if (!callback.isNullish() && !name.empty()) {
        callbacks_[name] = callback;
        // Held weakly: a sound that outlives the page object calls nothing.
        std::weak_ptr<Sound> self = weak_from_this();
        finished = [self, name] {
            if (auto sound = self.lock()) sound->soundDidFinish(name);
        };
    }
    start(std::move(finished));
}

void Sound::play(const std::string& path, script::Value callback) {
    auto file = bundleResourcePath(path);
    if (!file) return;
    const std::string name = file->filename().string();
    SystemLog::log("Callback: %@, Sound: %@, Name: %@",
                   {callback.isNullish() ? std::string("(null)") : callback.toString(), file->string(), name});
    playSound(name, callback, [&](SoundPlayer::Finished finished) {
        SoundPlayer::shared().playFile(*file, std::move(finished));
    });
}

void Sound::playSystem(const std::string& name, script::Value callback) {
    if (name.find('\0') != std::string::npos) return;  // names no sound, not a shorter name's
    playSound(name, callback, [&](SoundPlayer::Finished finished) {
        SoundPlayer::shared().playNamed(name, std::move(finished));
    });
}

void Sound::soundDidFinish(const std::string& name) {
    auto it = callbacks_.find(name);
    if (it == callbacks_.end() || !it->second) return;
    cb_ = it->second.value();
    if (cb_.isFunction()) cb_.call({script::Value::string(cb_.context(), name)});
    cb_ = script::Value();
}

}  // namespace quillon
