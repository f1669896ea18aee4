// The engine's gate: started in the engine's place, it waits until the
// program has put its process id on record, then starts the engine as its
// child and stays with it. When the program ends first, the gate reads the
// end of its standard input and ends without starting anything, so that no
// engine outlives a program that never recorded it.
//
//   quillon-engine-gate ENGINE [ARGUMENT...]
//
// The byte 'r' on standard input releases it; the engine then gets
// /dev/null as its standard input and its own path as argv[0].
//
// Everything the engine starts stays below the gate, also what leaves the
// engine's process group or session and loses its parent (the gate is their
// subreaper), and the gate ends only when all of it has ended: while the
// recorded process lives, something of the engine may, and once it has ended
// nothing does. SIGTERM (to its group, as the program and the guard send it)
// reaches what left the group too. Once the engine has ended, what it left
// gets SIGTERM, then SIGKILL after kLeftoverGrace. The gate ends as the
// engine did: with its status, or by its signal.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "quillon/core/ProcessIdentity.h"

using quillon::ProcessIdentity;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLeftoverGrace = std::chrono::milliseconds(1000);
// How often what is left is killed again once the grace is over: a process
// that was forking when it was killed leaves a child behind.
constexpr auto kKillRepeat = std::chrono::milliseconds(20);

bool nullInput() {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) return false;
    ::close(null);
    return true;
}

// Ends as the engine ended.
[[noreturn]] void endAs(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int signal = WTERMSIG(status);
    // The engine's crash is the engine's: no core file of the gate.
    struct rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 125;
    // Orphans below the gate become its children, not init's.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "quillon-engine-gate: cannot keep what the engine starts: %s\n", std::strerror(errno));
        return 125;
    }
    char byte = 0;
    ssize_t n;
    do n = ::read(STDIN_FILENO, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1 || byte != 'r') return 125;
    if (!nullInput()) return 125;

    // Taken from here on by sigtimedwait(); the engine gets the mask the gate was started with.
    sigset_t handled, previous;
    sigemptyset(&handled);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, &previous);

    const pid_t engine = ::fork();
    if (engine < 0) {
        std::fprintf(stderr, "quillon-engine-gate: cannot start %s: %s\n", argv[1], std::strerror(errno));
        return 125;
    }
    if (engine == 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execv(argv[1], argv + 1);
        std::fprintf(stderr, "quillon-engine-gate: cannot start %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }

    const pid_t self = ::getpid();
    int engineStatus = 0;
    bool engineEnded = false, asked = false;
    Clock::time_point killAt = Clock::time_point::max();
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped == engine) {
            engineStatus = status;
            engineEnded = true;
        }
        if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
        if (reaped < 0) break;  // no child left: nothing is below the gate any more

        if (engineEnded && killAt == Clock::time_point::max()) {
            ProcessIdentity::signalDescendants(self, SIGTERM);
            killAt = Clock::now() + kLeftoverGrace;
        }
        const auto now = Clock::now();
        if (now >= killAt) ProcessIdentity::signalDescendants(self, SIGKILL);

        timespec wait{0, 0};
        const timespec* timeout = nullptr;  // until a signal, while the engine runs
        if (killAt != Clock::time_point::max()) {
            const auto left = now >= killAt ? std::chrono::nanoseconds(kKillRepeat) : killAt - now;
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait = {static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
            timeout = &wait;
        }
        const int signal = ::sigtimedwait(&handled, nullptr, timeout);
        if ((signal == SIGTERM || signal == SIGINT || signal == SIGHUP) && !asked) {
            asked = true;
            // The engine's group has it already; what left the group has not.
            ProcessIdentity::signalDescendants(self, signal, ::getpgrp());
        }
    }
    endAs(engineEnded ? engineStatus : 0);
}
