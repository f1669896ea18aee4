#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestEnvironment.h"
#include "shell/page/MainThread.h"

using namespace quillon;

// Work handed over from another thread runs on the main thread and only when
// the main loop turns, also when the main thread is busy elsewhere meanwhile.
TEST(MainThread, WorkFromAnotherThreadWaitsForTheMainLoop) {
    const auto mainThread = std::this_thread::get_id();
    std::atomic<bool> ran = false;
    std::thread::id ranOn;
    std::thread([&] {
        runOnMainThread([&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        });
    }).join();
    // The main thread has not turned its loop yet.
    EXPECT_FALSE(ran);
    ASSERT_TRUE(test::spinUntil([&] { return ran.load(); }));
    EXPECT_EQ(ranOn, mainThread);
}
