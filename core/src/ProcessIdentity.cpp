#include "ProcessIdentity.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include "quillon/core/AtomicFile.h"

namespace quillon {
namespace {

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The fields of /proc/PID/stat after the command name, which may itself
// hold spaces and parentheses: [0] is the state, [2] the process group,
// [19] the start time.
std::vector<std::string> statFields(pid_t pid) {
    std::string stat = readWholeFile(procPath(pid, "stat"));
    auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 1));
    return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

bool ended(const std::vector<std::string>& fields) {
    return fields.size() < 20 || fields[0] == "Z" || fields[0] == "X";
}

// Sends the signal to each process that is still in the group when it is
// reached through a descriptor of its own, so that no other process that
// took a freed id is signalled.
void signalMembers(pid_t group, int signal) {
    for (pid_t member : ProcessIdentity::groupMembers(group)) {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, member, 0));
        if (pidfd < 0) continue;
        auto fields = statFields(member);
        if (!ended(fields) && fields[2] == std::to_string(group))
            ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
        ::close(pidfd);
    }
}

// Signals the process through a descriptor of its own, taken before its
// identity is checked: no process that took the id later is reached.
bool signalIfNamed(pid_t pid, std::uint64_t started, const std::string& boot, int signal) {
    if (pid <= 0) return false;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    const bool named = ProcessIdentity::isAlive(pid, started, boot);
    if (named) ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    ::close(pidfd);
    return named;
}

}  // namespace

std::string ProcessIdentity::bootId() {
    static const std::string id = [] {
        std::string text = readWholeFile("/proc/sys/kernel/random/boot_id");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return id;
}

bool ProcessIdentity::isValidPid(std::int64_t pid) {
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max();
}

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

bool ProcessIdentity::isAlive(pid_t pid, std::uint64_t started, const std::string& boot) {
    if (pid <= 0 || boot.empty() || boot != bootId()) return false;
    auto fields = statFields(pid);
    return !ended(fields) && fields[19] == std::to_string(started);
}

std::vector<pid_t> ProcessIdentity::groupMembers(pid_t group) {
    std::vector<pid_t> members;
    if (group <= 0) return members;
    const std::string wanted = std::to_string(group);
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        auto fields = statFields(pid);
        if (!ended(fields) && fields[2] == wanted) members.push_back(pid);
    }
    return members;
}

bool ProcessIdentity::askGroupToEnd(pid_t leader, std::uint64_t started, const std::string& boot) {
    if (!signalIfNamed(leader, started, boot, SIGTERM)) return false;
    // Checked right before: a living leader's id is its group's and no other's.
    // (An engine of an older run may lead no group: only it is signalled then.)
    ::kill(-leader, SIGTERM);
    return true;
}

bool ProcessIdentity::finishGroup(pid_t leader, std::uint64_t started, const std::string& boot,
                                  std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds killWait) {
    auto gone = [&] { return !isAlive(leader, started, boot) && groupMembers(leader).empty(); };
    auto waitUntilGone = [&](std::chrono::steady_clock::time_point until) {
        for (;;) {
            if (gone()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    if (waitUntilGone(deadline)) return true;
    signalIfNamed(leader, started, boot, SIGKILL);
    signalMembers(leader, SIGKILL);
    return waitUntilGone(std::chrono::steady_clock::now() + killWait);
}

}  // namespace quillon
