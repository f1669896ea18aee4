/*
 * Plays sounds through libcanberra, which is loaded with dlopen on first use, so a system without
 * it just reports failure. Stack holds the resolved entry points and one context. play builds a
 * property list that names either a file or an event sound, then starts it with a new id. The
 * caller's finished callback goes to libcanberra's completion callback, which posts it back to the
 * main thread.
 */
#include "shell/page/CanberraSoundPlayer.h"

#include <canberra.h>
#include <dlfcn.h>

#include "shell/page/MainThread.h"

namespace quillon {

// The library's entry points used here and the context made with them. The
// library stays loaded for the process's life: a playing sound's thread runs
// in it.
struct CanberraSoundPlayer::Stack {
    decltype(&ca_context_create) contextCreate = nullptr;
    decltype(&ca_context_destroy) contextDestroy = nullptr;
    decltype(&ca_context_play_full) playFull = nullptr;
    decltype(&ca_proplist_create) proplistCreate = nullptr;
    decltype(&ca_proplist_sets) proplistSets = nullptr;
    decltype(&ca_proplist_destroy) proplistDestroy = nullptr;
    ca_context* context = nullptr;

    static std::unique_ptr<Stack> load() {
        // RTLD_NODELETE keeps the library mapped after dlclose, since a playing sound's thread
        // runs inside it.
        void* library = dlopen("libcanberra.so.0", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        if (!library) return nullptr;
        auto stack = std::make_unique<Stack>();
        // The && chain stops at the first missing symbol, and any missing symbol fails the whole
        // load.
        const bool found = symbol(library, "ca_context_create", stack->contextCreate) &&
                           symbol(library, "ca_context_destroy", stack->contextDestroy) &&
                           symbol(library, "ca_context_play_full", stack->playFull) &&
                           symbol(library, "ca_proplist_create", stack->proplistCreate) &&
                           symbol(library, "ca_proplist_sets", stack->proplistSets) &&
                           symbol(library, "ca_proplist_destroy", stack->proplistDestroy);
        dlclose(library);  // kept all the same (RTLD_NODELETE)
        // On failure the unique_ptr frees the Stack; context is still null then, so the destructor
        // destroys nothing.
        if (!found || stack->contextCreate(&stack->context) != CA_SUCCESS) return nullptr;
        return stack;
    }

    template <typename Function>
    static bool symbol(void* library, const char* name, Function& function) {
        function = reinterpret_cast<Function>(dlsym(library, name));
        return function != nullptr;
    }

    ~Stack() {
        if (context) contextDestroy(context);
    }
};

CanberraSoundPlayer::CanberraSoundPlayer() = default;

CanberraSoundPlayer::~CanberraSoundPlayer() = default;

bool CanberraSoundPlayer::play(const char* property, const std::string& value, Finished finished) {
    // Loading is tried once only: after a failed load, every later play returns false without
    // trying again.
    if (!loadTried_) {
        loadTried_ = true;
        stack_ = Stack::load();
    }
    if (!stack_) return false;
    ca_proplist* properties = nullptr;
    if (stack_->proplistCreate(&properties) != CA_SUCCESS) return false;
    stack_->proplistSets(properties, property, value.c_str());
    // The callback goes on the heap so it outlives this call; the completion callback takes
    // ownership of it.
    auto* held = new Finished(std::move(finished));
    // Called once on libcanberra's thread, whether the sound played out or not.
    const int result = stack_->playFull(
        stack_->context, nextId_++, properties,
        [](ca_context*, uint32_t, int, void* data) {
            // The unique_ptr frees the held callback after use; an empty callback is freed without
            // being posted.
            std::unique_ptr<Finished> done(static_cast<Finished*>(data));
            if (*done) runOnMainThread(std::move(*done));
        },
        held);
    // The property list is released whether or not playback started.
    stack_->proplistDestroy(properties);
    if (result != CA_SUCCESS) {
        // If playback did not start, the held callback is freed here and the caller gets false.
        delete held;
        return false;
    }
    return true;
}

bool CanberraSoundPlayer::playFile(const std::filesystem::path& file, Finished finished) {
    // The file is named by path, so it is played directly rather than looked up in a sound theme.
    return play(CA_PROP_MEDIA_FILENAME, file.string(), std::move(finished));
}

bool CanberraSoundPlayer::playNamed(const std::string& name, Finished finished) {
    // The name is an event sound id, looked up in the sound theme.
    return play(CA_PROP_EVENT_ID, name, std::move(finished));
}

}  // namespace quillon
