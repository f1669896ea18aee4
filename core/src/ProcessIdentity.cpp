#include "quillon/core/ProcessIdentity.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include "quillon/core/AtomicFile.h"

namespace quillon {
namespace {

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The fields of /proc/PID/stat after the command name, which may itself
// hold spaces and parentheses: [0] is the state, [1] the parent, [2] the process group,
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

// Calls f(pid, stat fields) for each process that has not ended.
template <typename F>
void eachProcess(F f) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        auto fields = statFields(pid);
        if (!ended(fields)) f(pid, fields);
    }
}

// Sends the signal to the process when, reached through a descriptor of its
// own, its stat line still passes the check: no process that took a freed id
// is signalled.
bool signalChecked(pid_t pid, int signal, const std::function<bool(const std::vector<std::string>&)>& check) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    auto fields = statFields(pid);
    const bool sent = !ended(fields) && check(fields) && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

// The members of the group that a leader, named by its id and start time,
// left: none when another process holds the id (the group is then not its).
std::vector<pid_t> leftMembers(pid_t leader, std::uint64_t started) {
    auto holder = ProcessIdentity::startTime(leader);
    if (holder && *holder != started) return {};
    std::vector<pid_t> members;
    for (pid_t member : ProcessIdentity::groupMembers(leader)) {
        auto since = ProcessIdentity::startTime(member);
        if (since && *since >= started) members.push_back(member);
    }
    return members;
}

void signalMembers(pid_t group, std::uint64_t started, int signal) {
    const std::string wanted = std::to_string(group);
    for (pid_t member : leftMembers(group, started))
        signalChecked(member, signal, [&](const auto& fields) { return fields[2] == wanted; });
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

namespace {

std::vector<std::string> nulSeparated(const std::string& text) {
    std::vector<std::string> items;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

}  // namespace

std::vector<std::string> ProcessIdentity::arguments(pid_t pid) {
    return nulSeparated(readWholeFile(procPath(pid, "cmdline")));
}

std::vector<std::string> ProcessIdentity::environment(pid_t pid) {
    return nulSeparated(readWholeFile(procPath(pid, "environ")));
}

bool ProcessIdentity::isAlive(pid_t pid, std::uint64_t started, const std::string& boot) {
    if (pid <= 0 || boot.empty() || boot != bootId()) return false;
    auto fields = statFields(pid);
    return !ended(fields) && fields[19] == std::to_string(started);
}

bool ProcessIdentity::signalIfNamed(pid_t pid, std::uint64_t started, const std::string& boot, int signal) {
    if (pid <= 0) return false;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    const bool named = isAlive(pid, started, boot);
    if (named) ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    ::close(pidfd);
    return named;
}

std::vector<pid_t> ProcessIdentity::processes() {
    std::vector<pid_t> found;
    eachProcess([&](pid_t pid, const auto&) { found.push_back(pid); });
    return found;
}

std::vector<pid_t> ProcessIdentity::groupMembers(pid_t group) {
    std::vector<pid_t> members;
    if (group <= 0) return members;
    const std::string wanted = std::to_string(group);
    eachProcess([&](pid_t pid, const auto& fields) {
        if (fields[2] == wanted) members.push_back(pid);
    });
    return members;
}

std::vector<pid_t> ProcessIdentity::descendants(pid_t ancestor) {
    std::multimap<std::string, pid_t> children;  // parent to child
    eachProcess([&](pid_t pid, const auto& fields) { children.emplace(fields[1], pid); });
    std::vector<pid_t> found;
    std::vector<pid_t> next{ancestor};
    while (!next.empty()) {
        const std::string parent = std::to_string(next.back());
        next.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
            if (it->second == ancestor || std::find(found.begin(), found.end(), it->second) != found.end()) continue;
            found.push_back(it->second);
            next.push_back(it->second);
        }
    }
    return found;
}

int ProcessIdentity::signalDescendants(pid_t ancestor, int signal, pid_t except) {
    int signalled = 0;
    const std::string exceptGroup = std::to_string(except);
    for (pid_t pid : descendants(ancestor)) {
        // Its parent then, found again: the same process, and still below.
        auto fields = statFields(pid);
        if (ended(fields)) continue;
        const std::string parent = fields[1];
        signalled += signalChecked(pid, signal, [&](const auto& now) {
            return now[1] == parent && (except <= 0 || now[2] != exceptGroup);
        });
    }
    return signalled;
}

bool ProcessIdentity::askGroupToEnd(pid_t leader, std::uint64_t started, const std::string& boot) {
    if (boot.empty() || boot != bootId()) return false;
    if (signalIfNamed(leader, started, boot, SIGTERM)) {
        // Checked right before: a living leader's id is its group's and no other's.
        // (An engine of an older run may lead no group: only it is signalled then.)
        ::kill(-leader, SIGTERM);
        return true;
    }
    // The leader has ended, its group may not have.
    if (leftMembers(leader, started).empty()) return false;
    signalMembers(leader, started, SIGTERM);
    return true;
}

bool ProcessIdentity::finishGroup(pid_t leader, std::uint64_t started, const std::string& boot,
                                  std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds killWait) {
    auto gone = [&] { return !isAlive(leader, started, boot) && leftMembers(leader, started).empty(); };
    auto waitUntilGone = [&](std::chrono::steady_clock::time_point until) {
        for (;;) {
            if (gone()) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    if (waitUntilGone(deadline)) return true;
    const auto killed = std::chrono::steady_clock::now();
    // What is below the leader goes first: once the leader has gone, what
    // left its group could no longer be found. A leader that keeps what is
    // below it (the engine's gate) then ends by itself.
    if (isAlive(leader, started, boot)) {
        signalDescendants(leader, SIGKILL);
        if (waitUntilGone(killed + killWait / 2)) return true;
    }
    signalIfNamed(leader, started, boot, SIGKILL);
    signalMembers(leader, started, SIGKILL);
    return waitUntilGone(killed + killWait);
}

}  // namespace quillon
