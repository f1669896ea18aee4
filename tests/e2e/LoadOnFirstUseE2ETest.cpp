#include <gtest/gtest.h>

#include "ProgramHarness.h"

using namespace quillon::test;
using nlohmann::json;

namespace {
bool maps(int pid, const std::string& library) {
    return readFile("/proc/" + std::to_string(pid) + "/maps").find("/" + library) != std::string::npos;
}

int webProcessOf(int app) {
    for (const auto& [pid, name] : ProgramHarness::childrenOf(app))
        if (name.find("WebProces") != std::string::npos) return pid;  // the kernel keeps 15 characters
    return -1;
}
}  // namespace

// Neither process carries what only some pages use: the sound stack comes
// into the page process with the first sound, the SVG renderer that checks
// the tray icon never comes into the app, and there is one crypto library
// in each (the engine's).
TEST(LoadOnFirstUseE2E, WhatOnlySomePagesUseIsLoadedAtItsFirstUse) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              json{{"main", "public/sound.html?port=" + std::to_string(program.reports().port())},
                   {"plugins", {{"Chime", "Sound"}}}}
                  .dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("loaded")) << program.output();
    ASSERT_EQ(program.reports().values("loaded").front(), "object");
    const int web = webProcessOf(program.pid());
    ASSERT_GT(web, 0);
    EXPECT_FALSE(maps(web, "libcanberra.so"));
    EXPECT_FALSE(maps(web, "libcrypto.so"));
    EXPECT_FALSE(maps(program.pid(), "librsvg-2.so"));
    EXPECT_FALSE(maps(program.pid(), "libcrypto.so"));

    program.reports().post(json{{"play", true}});
    ASSERT_TRUE(program.reports().waitFor("played")) << program.output();
    EXPECT_TRUE(maps(web, "libcanberra.so"));
}
