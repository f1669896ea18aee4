/*
 * Arms a watchdog for each gtest test: a listener arms it as the test starts, with a budget from
 * QUILLON_TEST_TIMEOUT, and disarms it as the test ends. One detached thread waits on the shared
 * Watch under its mutex. If a round's deadline passes before the round ends, it reports the test
 * and its open waits as a failure and ends all child programs. The test then has a grace period to
 * finish before the whole process exits with status 1.
 */
#include "HangWatch.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ProgramHarness.h"
#include "TestEnvironment.h"

namespace quillon::test {
namespace {

struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    // Each arming is a new round; an expiry counts only for its own round.
    unsigned round = 0;
    bool armed = false;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds budget{0}, grace{0};
    bool started = false;
};

Watch& watch() {
    static Watch* instance = new Watch;  // outlives every test, never destroyed under the thread
    return *instance;
}

std::string currentTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "the test";
}

// Runs without the lock held. After the grace it returns if the round was disarmed or a new round
// began; otherwise the test is stuck and the process exits.
void expire(unsigned round, std::chrono::milliseconds budget, std::chrono::milliseconds grace) {
    char told[32];
    std::snprintf(told, sizeof told, "%.1f s", std::chrono::duration<double>(budget).count());
    const std::string message = currentTest() + " ran out of its " + told + ". Waiting now:\n" + WaitNote::report();
    std::fprintf(stderr, "\n[  HANG    ] %s", message.c_str());
    std::fflush(stderr);
    ADD_FAILURE() << message;
    Child::endAll();
    Watch& w = watch();
    std::unique_lock lock(w.mutex);
    if (w.changed.wait_for(lock, grace, [&] { return w.round != round || !w.armed; })) return;
    std::fprintf(stderr, "[  HANG    ] %s is still stuck %lld ms after its programs ended; the test program ends.\n",
                 currentTest().c_str(), static_cast<long long>(grace.count()));
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(1);
}

void run() {
    Watch& w = watch();
    std::unique_lock lock(w.mutex);
    for (;;) {
        w.changed.wait(lock, [&] { return w.armed; });
        const unsigned round = w.round;
        // True when the round was disarmed or replaced before the deadline; the loop then waits
        // for the next arming.
        if (w.changed.wait_until(lock, w.deadline, [&] { return w.round != round || !w.armed; })) continue;
        const auto budget = w.budget, grace = w.grace;
        lock.unlock();
        expire(round, budget, grace);
        lock.lock();
        // Clears armed only if no new round started during expire, so a later test's arming stays
        // in force.
        if (w.round == round) w.armed = false;
    }
}

void disarm() {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    ++w.round;
    w.armed = false;
    w.changed.notify_all();
}

// ctest's time-out for the test (QUILLON_TEST_TIMEOUT, seconds), less the
// grace and a margin for the harness's own end.
std::chrono::milliseconds budgetOfThisTest() {
    const char* told = std::getenv("QUILLON_TEST_TIMEOUT");
    // Defaults to 120 s; the budget is 15 s less, but at least 10 s; for example, 60 gives 45 s
    // and 20 gives 10 s.
    const long timeout = told && std::atol(told) > 0 ? std::atol(told) : 120;
    return std::chrono::seconds(std::max(10L, timeout - 15));
}

class Listener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        WaitNote::forget();
        watchForHang(budgetOfThisTest(), std::chrono::seconds(10));
    }
    void OnTestEnd(const ::testing::TestInfo&) override { disarm(); }
};

[[maybe_unused]] const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    return true;
}();

}  // namespace

void watchForHang(std::chrono::milliseconds budget, std::chrono::milliseconds grace) {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    // The watching thread starts on the first arming only and runs for the rest of the process.
    if (!w.started) {
        std::thread(run).detach();
        w.started = true;
    }
    // A new round makes any expiry still running for the previous round stand down.
    ++w.round;
    w.armed = true;
    w.budget = budget;
    w.grace = grace;
    w.deadline = std::chrono::steady_clock::now() + budget;
    w.changed.notify_all();
}

}  // namespace quillon::test
