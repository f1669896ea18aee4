#include "ProgramHarness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "HangWatch.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace quillon::test;

namespace {

// A process shows no command line while it is between two programs (an
// engine's gate becoming the engine, a shell starting a script): the scan
// must still find it, or a check for "no engine left" passes too early and
// one for "the engine runs" fails at random.
TEST(ProgramHarness, AProcessIsFoundWhileItBecomesAnotherProgram) {
    const std::string mark = "quillon-harness-reexec-" + std::to_string(::getpid());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The same process becomes a new shell again and again.
        const char* again = "exec \"$0\" -c \"$1\" \"$0\" \"$1\" \"$2\"";
        ::execl("/bin/sh", "sh", "-c", again, "/bin/sh", again, mark.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Ending {
        pid_t pid;
        ~Ending() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ending{child};
    // Until its first exec it is still a copy of this program.
    ASSERT_TRUE(waitUntil([&] { return ProgramHarness::processesRunning(mark) == std::vector<int>{child}; }));
    int missed = 0, scans = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        ++scans;
        if (ProgramHarness::processesRunning(mark) != std::vector<int>{child}) ++missed;
    }
    EXPECT_EQ(missed, 0) << "of " << scans << " scans";
}

// A shell forks a copy of itself for each command it runs, which has the
// shell's command line until it runs the command: no second program. A test
// that kills "the" engine found by the scan would kill the copy.
TEST(ProgramHarness, AShellsForkedCopyIsNotAProgramOfItsOwn) {
    const std::string mark = "quillon-harness-fork-" + std::to_string(::getpid());
    // The subshell is a copy that stays one; its sleeps are copies for a moment.
    Child shell({"sh", "-c", "(while :; do sleep 0.01; done) & wait", mark}, "/dev/null");
    ASSERT_TRUE(waitUntil([&] { return !ProgramHarness::childrenOf(shell.pid()).empty(); }))
        << "the shell started no subshell";
    for (int scan = 0; scan < 50; ++scan)
        ASSERT_EQ(ProgramHarness::processesRunning(mark), std::vector<int>{shell.pid()}) << "scan " << scan;
}

// A program that never ends is killed at the bound, and the test fails there
// with its command line, instead of waiting for ever.
TEST(ProgramHarness, AProgramThatDoesNotEndIsKilledAtTheBound) {
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::string> out;
    EXPECT_NONFATAL_FAILURE(out = outputOf({"sh", "-c", "echo partial; exec sleep 600"}, 300),
                            "sh -c echo partial; exec sleep 600 did not end within 300 ms");
    EXPECT_FALSE(out.has_value());
    // Far below the sleep: the bound ended it, not the program.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_EQ(outputOf({"sh", "-c", "echo done"}, 30000), "done\n");
}

// A test stuck in a wait that can never end fails when its time is out,
// saying where it waits, and its test program ends.
TEST(ProgramHarnessDeathTest, ATestOutOfTimeSaysWhatItWaitsFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            watchForHang(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
            waitUntil([] { return false; }, 600000);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
        "ran out of its 0.3 s. Waiting now:\n  ProgramHarnessTest.cpp:[0-9]+: a condition, for up to 600000 ms");
}

}  // namespace
