#include <gtest/gtest.h>

#include <dlfcn.h>

#include "shell/page/CanberraSoundPlayer.h"

using namespace quillon;

namespace {
bool soundStackLoaded() {
    void* library = dlopen("libcanberra.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (library) dlclose(library);
    return library != nullptr;
}
}  // namespace

// Most pages never play a sound: the stack comes with the first one.
TEST(CanberraSoundPlayer, LoadsTheSoundStackAtTheFirstPlay) {
    CanberraSoundPlayer player;
    EXPECT_FALSE(soundStackLoaded());
    // A sound that no theme has: nothing is heard, whatever the desktop.
    player.playNamed("quillon-test-no-such-sound", nullptr);
    EXPECT_TRUE(soundStackLoaded());
}
