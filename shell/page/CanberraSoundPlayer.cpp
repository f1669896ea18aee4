#include "shell/page/CanberraSoundPlayer.h"

#include <canberra.h>

#include "shell/page/MainThread.h"

namespace quillon {

CanberraSoundPlayer::CanberraSoundPlayer() {
    if (ca_context_create(&context_) != CA_SUCCESS) context_ = nullptr;
}

CanberraSoundPlayer::~CanberraSoundPlayer() {
    if (context_) ca_context_destroy(context_);
}

bool CanberraSoundPlayer::play(const char* property, const std::string& value, Finished finished) {
    if (!context_) return false;
    ca_proplist* properties = nullptr;
    if (ca_proplist_create(&properties) != CA_SUCCESS) return false;
    ca_proplist_sets(properties, property, value.c_str());
    auto* held = new Finished(std::move(finished));
    // Called once on libcanberra's thread, whether the sound played out or not.
    const int result = ca_context_play_full(
        context_, nextId_++, properties,
        [](ca_context*, uint32_t, int, void* data) {
            std::unique_ptr<Finished> done(static_cast<Finished*>(data));
            if (*done) runOnMainThread(std::move(*done));
        },
        held);
    ca_proplist_destroy(properties);
    if (result != CA_SUCCESS) {
        delete held;
        return false;
    }
    return true;
}

bool CanberraSoundPlayer::playFile(const std::filesystem::path& file, Finished finished) {
    return play(CA_PROP_MEDIA_FILENAME, file.string(), std::move(finished));
}

bool CanberraSoundPlayer::playNamed(const std::string& name, Finished finished) {
    return play(CA_PROP_EVENT_ID, name, std::move(finished));
}

}  // namespace quillon
