#include "ProgramHarness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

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

}  // namespace
