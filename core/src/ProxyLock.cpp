#include "ProxyLock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "quillon/core/ProcessIdentity.h"
#include "quillon/core/AtomicFile.h"
#include "quillon/core/Format.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"

namespace fs = std::filesystem;

namespace quillon {
namespace {

// How long a leftover guard may take to end once killed.
constexpr int kLeftoverEndWaitMs = 5000;

// Moves what stands at the lock's path out of the way: to "<file>.unusable",
// or beside it when that name is taken by something it cannot replace.
bool setAside(const fs::path& file, const std::string& why) {
    std::string aside = file.string() + ".unusable";
    for (int n = 1; ::rename(file.c_str(), aside.c_str()) != 0; ++n) {
        if (errno == ENOENT) return true;  // gone meanwhile
        const bool taken = errno == EEXIST || errno == ENOTEMPTY || errno == EISDIR || errno == ENOTDIR;
        if (!taken || n > 20) {
            Logger::error("The proxy lock %@ cannot be used (%@) nor set aside: %@", file.string(), why,
                          std::string(std::strerror(errno)));
            return false;
        }
        aside = file.string() + ".unusable." + std::to_string(n);
    }
    Logger::warning("The proxy lock %@ cannot be used (%@); it was set aside as %@.", file.string(), why, aside);
    return true;
}

// The lock file, opened without following a link or waiting on a FIFO;
// what stands at its path and cannot be used is set aside once and a new
// one made. -1, with the reason in failure, when none can be opened.
int openLockFile(const fs::path& path, std::string& failure) {
    for (bool first = true;; first = false) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
        std::string why;
        if (fd >= 0) {
            struct stat info{};
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
            ::close(fd);
            why = "not a regular file";
        } else {
            why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        }
        if (!first || !setAside(path, why)) {
            failure = "the proxy lock " + path.string() + " cannot be used (" + why + ")";
            return -1;
        }
    }
}

// A process other than this one with the lock file open.
struct Holder {
    pid_t pid = -1;
    std::uint64_t startTime = 0;
    std::string name;
    pid_t guardOwner = -1;      // the program whose guard it is; -1 when it is no guard
    bool ownerGone = false;     // a guard whose program has ended
};

bool isNumber(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

Holder describe(pid_t pid) {
    Holder holder;
    holder.pid = pid;
    holder.startTime = ProcessIdentity::startTime(pid).value_or(0);
    const auto arguments = ProcessIdentity::arguments(pid);
    holder.name = arguments.empty() ? std::string() : fs::path(arguments[0]).filename().string();
    // quillon-guard --bundle BUNDLE --owner PID START-TIME BOOT-ID
    if (holder.name != "quillon-guard" || arguments.size() != 7 || arguments[1] != "--bundle" ||
        arguments[3] != "--owner" || !isNumber(arguments[4]) || !isNumber(arguments[5]))
        return holder;
    try {
        const long long owner = std::stoll(arguments[4]);
        if (!ProcessIdentity::isValidPid(owner)) return holder;
        holder.guardOwner = static_cast<pid_t>(owner);
        holder.ownerGone = !ProcessIdentity::isAlive(holder.guardOwner, std::stoull(arguments[5]), arguments[6]);
    } catch (const std::exception&) {
        holder.guardOwner = -1;
    }
    return holder;
}

// The processes of this user that have the lock file open, found by its
// inode among their descriptors.
std::vector<Holder> holdersOf(int lockDescriptor) {
    struct stat lock{};
    if (::fstat(lockDescriptor, &lock) != 0) return {};
    std::vector<Holder> holders;
    std::error_code ec;
    for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
        const std::string name = process->path().filename().string();
        if (!isNumber(name) || name == std::to_string(::getpid())) continue;
        std::error_code fdError;
        for (fs::directory_iterator entry(process->path() / "fd", fdError); !fdError && entry != end;
             entry.increment(fdError)) {
            struct stat target{};
            if (::stat(entry->path().c_str(), &target) == 0 && target.st_dev == lock.st_dev &&
                target.st_ino == lock.st_ino) {
                holders.push_back(describe(static_cast<pid_t>(std::stol(name))));
                break;
            }
        }
    }
    return holders;
}

// Kills the process while it is the one described (through a descriptor of
// its own, so that no later holder of its id is reached) and waits until it
// has ended, which closes its descriptors.
bool endLeftover(const Holder& holder) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, holder.pid, 0));
    if (pidfd < 0) return errno == ESRCH;
    bool ended = true;
    if (ProcessIdentity::isAlive(holder.pid, holder.startTime, ProcessIdentity::bootId())) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        pollfd readable{pidfd, POLLIN, 0};
        int n;
        while ((n = ::poll(&readable, 1, kLeftoverEndWaitMs)) < 0 && errno == EINTR) {}
        ended = n == 1;
    }
    ::close(pidfd);
    if (ended)
        Logger::warning("Ended the proxy guard (process %d) of a program (process %d) that has gone: it held the "
                        "proxy lock and had not mended what the program left.",
                        holder.pid, holder.guardOwner);
    return ended;
}

// Why the lock cannot be had from these holders that live on.
std::string refusalFor(const std::vector<Holder>& holders, const fs::path& path) {
    for (const Holder& holder : holders)
        if (holder.guardOwner > 0)
            return formatString("another instance of the program (process %d) manages the system proxy; quit it "
                                "to manage the proxy from here",
                                {holder.guardOwner});
    if (!holders.empty())
        return formatString("another process (%d, %@) holds the proxy lock %@",
                            {holders.front().pid, holders.front().name, path.string()});
    return "another process holds the proxy lock " + path.string();
}

}  // namespace

fs::path ProxyLock::file() { return fs::path(PathHelper::shared().applicationDirectory()) / "proxy.lock"; }

bool ProxyLock::acquire() {
    if (held()) return true;
    refusal_.clear();
    const auto path = file();
    std::string failure;
    if (!makeFolder(path.parent_path(), failure)) {
        refusal_ = "the proxy lock cannot be made: " + failure;
        return false;
    }
    const int fd = openLockFile(path, refusal_);
    if (fd < 0) return false;
    // Each round ends the leftover guards that hold the lock (a run killed
    // twice may have left two) and tries again.
    for (int round = 0; round < 3; ++round) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return true;
        }
        auto holders = holdersOf(fd);
        auto alive = std::partition(holders.begin(), holders.end(), [](const Holder& h) { return h.ownerGone; });
        const std::vector<Holder> living(alive, holders.end());
        if (!living.empty() || alive == holders.begin()) {
            refusal_ = refusalFor(living, path);
            break;
        }
        bool ended = true;
        for (auto it = holders.begin(); it != alive; ++it) ended = endLeftover(*it) && ended;
        if (!ended) {
            refusal_ = "a guard of a program that has gone holds the proxy lock and did not end";
            break;
        }
    }
    if (refusal_.empty()) refusal_ = "the proxy lock " + path.string() + " is still held";
    ::close(fd);
    return false;
}

void ProxyLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace quillon
