/*
 * Tests the Process launcher against real programs such as /bin/sh, /bin/sleep and /bin/cat, plus
 * fixture scripts. The cases cover launch failures, the blocking Process::run helper, pipes and
 * handlers, signal delivery, descriptor inheritance and child reaping. Handlers can fire after
 * waitUntilExit returns, so tests that check handler state poll with waitUntil and read shared
 * strings under the same mutex the handlers lock. Several tests change state of the test process
 * itself (signal dispositions, open descriptors, a spawned child) before launching, to show the
 * child does not inherit or disturb it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/Process.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;

// Declared for the posix_spawn call that starts a child this process owns, outside Process.
extern char** environ;

namespace {

// Only builds the process; callers set streams and handlers before calling launch themselves.
std::shared_ptr<Process> shell(const std::string& script) {
    auto process = Process::create();
    process->setLaunchPath("/bin/sh");
    process->setArguments({"-c", script});
    return process;
}

}  // namespace

TEST(Process, LaunchFailuresThrowTheLaunchException) {
    TempEnvironment env;
    writeFile(env.root() / "plain", "#!/bin/sh\n");  // no execute bit
    // A missing file, a file without the execute bit, a directory and an empty path all fail with
    // the same reason text; a regular file given as the working directory counts as a directory
    // that doesn't exist.
    struct Case { std::string path, folder, reason; } cases[] = {
        {(env.root() / "missing").string(), "", "launch path not accessible"},
        {(env.root() / "plain").string(), "", "launch path not accessible"},
        {env.root().string(), "", "launch path not accessible"},
        {"", "", "launch path not accessible"},
        {"/bin/true", (env.root() / "no-folder").string(), "working directory doesn't exist"},
        {"/bin/true", (env.root() / "plain").string(), "working directory doesn't exist"},
    };
    for (auto& c : cases) {
        auto process = Process::create();
        process->setLaunchPath(c.path);
        process->setCurrentDirectory(c.folder);
        // Each case also installs an output handler, so a failing launch is checked with a handler
        // in place.
        process->setOutputHandler([](std::string_view) {});
        try {
            process->launch();
            ADD_FAILURE() << "launched " << c.path;
        } catch (const Exception& e) {
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
        }
        // A failed launch must leave no running state behind, or the waitUntilExit below would
        // block.
        EXPECT_FALSE(process->isRunning());
        process->waitUntilExit();  // returns at once for a process that never ran
    }
}

TEST(Process, RunPassesArgumentsVerbatimAndCollectsBothOutputs) {
    TempEnvironment env;
    env.setVariable("QUILLON_TEST_NOTE", "to stderr");
    env.setVariable("QUILLON_TEST_STATUS", "7");
    // The arguments include an empty string, shell syntax and a space; the expected output keeps
    // each one intact on its own line, and the absent file x proves no shell expanded $(touch x).
    auto result = Process::run(fixture("process/report.sh").string(), {"-f", "", "$(touch x) *", "a b"},
                               env.root().string());
    // The fixture prints its working directory first, then one line per argument, so the empty
    // argument yields an empty line.
    EXPECT_EQ(result.output, env.root().string() + "\n-f\n\n$(touch x) *\na b\n");
    EXPECT_EQ(result.error, "to stderr");
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.reason, Process::TerminationReason::Exit);
    EXPECT_FALSE(fs::exists(env.root() / "x"));
}

TEST(Process, BothOutputsAreDrainedTogether) {
    // Far more than a pipe holds, first on the stream that is not read first.
    auto result = Process::run("/bin/sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"});
    EXPECT_EQ(result.error.size(), 1000000u);
    EXPECT_EQ(result.output.size(), 1000000u);
}

TEST(Process, EnvironmentIsInheritedUnlessGiven) {
    TempEnvironment env;
    env.setVariable("QUILLON_TEST_NOTE", "inherited");
    // Without setEnvironment the child sees this process's variables, including the one
    // TempEnvironment set.
    auto inherited = shell("printf %s \"$QUILLON_TEST_NOTE\"");
    inherited->setStandardOutput(Process::Stream::Pipe);
    inherited->launch();
    EXPECT_EQ(inherited->readOutputToEnd(), "inherited");
    inherited->waitUntilExit();

    auto given = shell("printf '%s|%s' \"$QUILLON_TEST_NOTE\" \"$ONLY\"");
    // A given environment replaces the inherited one entirely, so QUILLON_TEST_NOTE is empty and
    // the output is "|this".
    given->setEnvironment(std::map<std::string, std::string>{{"ONLY", "this"}});
    given->setStandardOutput(Process::Stream::Pipe);
    given->launch();
    EXPECT_EQ(given->readOutputToEnd(), "|this");
    given->waitUntilExit();
}

TEST(Process, HandlersGetEveryChunkOneEndAndOneTermination) {
    std::mutex mutex;
    std::string output, error;
    std::atomic<int> outputEnds = 0, errorEnds = 0, terminations = 0;
    // Starts true so the final check passes only if the termination handler ran and stored false.
    std::atomic<bool> runningInHandler = true;
    auto process = shell("i=0; while [ $i -lt 50 ]; do echo line$i; echo err$i >&2; i=$((i+1)); done; exit 4");
    process->setOutputHandler([&](std::string_view chunk) {
        std::lock_guard l(mutex);
        if (chunk.empty()) ++outputEnds;
        output += chunk;
    });
    process->setErrorHandler([&](std::string_view chunk) {
        std::lock_guard l(mutex);
        if (chunk.empty()) ++errorEnds;
        error += chunk;
    });
    process->setTerminationHandler([&](Process& p) {
        runningInHandler = p.isRunning();
        ++terminations;
    });
    process->launch();
    EXPECT_GT(process->pid(), 0);
    process->waitUntilExit();
    // The end markers and the termination call may arrive on other threads after waitUntilExit
    // returns, so the counts are polled rather than read once.
    ASSERT_TRUE(waitUntil([&] { return outputEnds == 1 && errorEnds == 1 && terminations == 1; }));
    std::string expectedOut, expectedErr;
    for (int i = 0; i < 50; ++i) expectedOut += "line" + std::to_string(i) + "\n", expectedErr += "err" + std::to_string(i) + "\n";
    std::lock_guard l(mutex);
    EXPECT_EQ(output, expectedOut);
    EXPECT_EQ(error, expectedErr);
    EXPECT_EQ(process->terminationStatus(), 4);
    EXPECT_FALSE(runningInHandler);
    // An empty chunk marks the end of a stream; the total of 3 shows no handler saw its end or the
    // termination twice.
    EXPECT_EQ(outputEnds + errorEnds + terminations, 3);
}

TEST(Process, TerminateSendsSigtermAndIsHarmlessAfterTheEnd) {
    auto process = Process::create();
    process->setLaunchPath("/bin/sleep");
    process->setArguments({"30"});
    process->launch();
    EXPECT_TRUE(process->isRunning());
    process->terminate();
    process->waitUntilExit();
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->terminationReason(), Process::TerminationReason::UncaughtSignal);
    // With reason UncaughtSignal the status holds the signal number rather than an exit code.
    EXPECT_EQ(process->terminationStatus(), SIGTERM);
    // A second terminate after the exit must not throw.
    process->terminate();
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
    // Ignored or blocked here, SIGTERM must still end the child.
    signal(SIGTERM, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Ignored dispositions and the signal mask both survive exec, so unless launch resets them
    // sleep would outlive terminate and waitUntilExit would hang.
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    auto process = Process::create();
    process->setLaunchPath("/bin/sleep");
    process->setArguments({"30"});
    process->launch();
    process->terminate();
    process->waitUntilExit();
    EXPECT_EQ(process->terminationStatus(), SIGTERM);
}

TEST(Process, ClosingTheReadingEndsStopsReadingOutputAGrandchildHolds) {
    TempEnvironment env;
    std::atomic<int> ends = 0;
    std::mutex mutex;
    std::string output;
    auto process = Process::create();
    process->setLaunchPath(fixture("process/keeps_output_open.sh").string());
    process->setArguments({(env.root() / "child.pid").string()});
    process->setOutputHandler([&](std::string_view chunk) {
        std::lock_guard l(mutex);
        output += chunk;
        if (chunk.empty()) ++ends;
    });
    process->launch();
    process->waitUntilExit();
    ASSERT_TRUE(waitUntil([&] { return !readFile(env.root() / "child.pid").empty(); }));
    // The fixture writes its background child's pid to the file; that grandchild keeps the output
    // pipe open, so end of file never comes by itself.
    pid_t grandchild = std::stoi(readFile(env.root() / "child.pid"));
    // A shared_ptr built from nullptr still calls its deleter, so the grandchild is killed when
    // the test leaves, even through a failed assertion.
    std::shared_ptr<void> killGrandchild(nullptr, [&](void*) { ::kill(grandchild, SIGTERM); });
    // Closing the reading ends must still deliver the one empty end chunk although the pipe has a
    // live writer.
    process->closeReadingEnds();
    EXPECT_TRUE(waitUntil([&] { return ends == 1; }));
    std::lock_guard l(mutex);
    EXPECT_EQ(output, "parent\n");
}

TEST(Process, OtherChildrenOfTheProcessAreLeftToTheirOwner) {
    pid_t own = -1;
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("0.3"), nullptr};
    ASSERT_EQ(posix_spawn(&own, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    auto process = shell("exit 0");
    process->launch();
    process->waitUntilExit();
    int status = -1;
    // If Process reaped children other than its own, this waitpid would find no child and return
    // -1.
    EXPECT_EQ(waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST(Process, StandardInputPipe) {
    auto process = Process::create();
    process->setLaunchPath("/bin/cat");
    process->setStandardInput(Process::Stream::Pipe);
    process->setStandardOutput(Process::Stream::Pipe);
    process->launch();
    process->writeInput("to cat");
    // Closing input gives cat end of file, so it exits and readOutputToEnd can return.
    process->closeInput();
    EXPECT_EQ(process->readOutputToEnd(), "to cat");
    process->waitUntilExit();

    // Writing to a child that is gone fails with the exception, not a SIGPIPE.
    auto gone = shell("exec 0<&-; exit 0");
    gone->setStandardInput(Process::Stream::Pipe);
    gone->launch();
    gone->waitUntilExit();
    EXPECT_THROW(gone->writeInput("x"), Exception);
}

TEST(Process, LaunchFailureInsideTheGuardIsLoggedOnce) {
    SystemLogRecorder log;
    auto process = Process::create();
    process->setLaunchPath("/nonexistent/tool");
    // execute returns a truthy value when it caught an exception, and logs the exception itself;
    // launch must add no second line.
    auto caught = OCExceptionHandler::execute([&] { process->launch(); });
    ASSERT_TRUE(caught);
    EXPECT_EQ(log.matching("Exception thrown: ").size(), 1u);
}

TEST(Process, ChildGetsOnlyItsThreeStandardStreams) {
    // A descriptor this process holds without close-on-exec, as a library or
    // our own launcher may leave one.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // F_DUPFD returns the lowest free descriptor at 200 or above, with close-on-exec cleared on
    // the copy.
    int high = ::fcntl(leaked, F_DUPFD, 200);
    ::close(leaked);
    ASSERT_GE(high, 200);
    // /proc/$$/fd lists the shell's own descriptors; exactly 0, 1 and 2 show that the high
    // descriptor and any pipe ends were closed in the child.
    auto result = Process::run("/bin/sh", {"-c", "ls /proc/$$/fd"});
    ::close(high);
    EXPECT_EQ(result.output, "0\n1\n2\n");
}

TEST(Process, KillEndsAChildThatIgnoresSigterm) {
    TempEnvironment env;
    const fs::path ready = env.root() / "ready";
    // The ready file is touched only after the trap is set, so terminate cannot arrive while the
    // shell still dies of SIGTERM.
    auto process = shell("trap '' TERM; touch '" + ready.string() + "'; while :; do sleep 0.05; done");
    process->launch();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(ready); }));
    process->terminate();
    // The timed wait returns false when the child is still running at the deadline.
    EXPECT_FALSE(process->waitUntilExit(std::chrono::milliseconds(300)));
    EXPECT_TRUE(process->isRunning());
    process->kill();
    EXPECT_TRUE(process->waitUntilExit(std::chrono::seconds(5)));
    // SIGKILL cannot be trapped, so the status is its number.
    EXPECT_EQ(process->terminationStatus(), SIGKILL);
    process->kill();  // harmless after the end
}
