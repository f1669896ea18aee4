#include "ProcessIdentity.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <sstream>

#include "quillon/core/AtomicFile.h"

namespace quillon {
namespace {

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The fields of /proc/PID/stat after the command name, which may itself
// hold spaces and parentheses: [0] is the state, [19] the start time.
std::vector<std::string> statFields(pid_t pid) {
    std::string stat = readWholeFile(procPath(pid, "stat"));
    auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 1));
    return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// Waits until the process behind the descriptor has ended.
bool waitForEnd(int pidfd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::optional<std::uint64_t> ProcessIdentity::startTime(pid_t pid) {
    auto fields = statFields(pid);
    if (fields.size() < 20) return std::nullopt;
    try {
        return std::stoull(fields[19]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string ProcessIdentity::executable(pid_t pid) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(procPath(pid, "exe").c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> ProcessIdentity::arguments(pid_t pid) {
    std::string text = readWholeFile(procPath(pid, "cmdline"));
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

bool ProcessIdentity::isAlive(pid_t pid, std::uint64_t started) {
    auto fields = statFields(pid);
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return false;
    return fields[19] == std::to_string(started);
}

bool ProcessIdentity::end(pid_t pid, std::uint64_t started, std::chrono::milliseconds grace,
                          std::chrono::milliseconds killWait) {
    if (pid <= 0) return true;
    // A descriptor of the process itself: once it is open and the process
    // checked, a signal can no longer reach another process given the same id.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno == ESRCH;
    bool ended = true;
    if (isAlive(pid, started)) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        ended = waitForEnd(pidfd, grace);
        if (!ended) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            ended = waitForEnd(pidfd, killWait);
        }
    }
    ::close(pidfd);
    return ended;
}

}  // namespace quillon
