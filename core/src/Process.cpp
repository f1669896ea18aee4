/*
 * Launches one program with posix_spawn and tracks it until it ends. Its standard streams go to
 * pipes or /dev/null, or stay inherited. All settings are guarded by one mutex, must be made
 * before launch, and launch succeeds only once. After launch a detached thread waits for the exit,
 * optionally ends leftover members of the child's group, records status and reason, and then wakes
 * waiters and calls the termination handler. Output and error with a handler are read by their own
 * detached threads; otherwise the caller drains them with the read methods. Each thread holds a
 * shared_ptr, so an object must come from create().
 */
#include "quillon/core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "quillon/core/ProcessIdentity.h"
#include "quillon/core/OCExceptionHandler.h"

extern char** environ;

namespace quillon {
namespace {

constexpr std::size_t kChunkSize = 65536;
const char* const kLaunchException = "NSInvalidArgumentException";
const char* const kReadException = "NSFileHandleOperationException";

// Resets the field to -1, so a second call, or the destructor after an earlier close, does
// nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string errorText(int error) { return std::strerror(error); }

// Creates a pipe whose ends are not inherited by other children.
void makePipe(int ends[2]) {
    // Close-on-exec keeps both ends out of unrelated children; the dup2 made in the child clears
    // the flag on the copy it makes.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Exception(kLaunchException, "cannot create pipe: " + errorText(errno));
}

// One read; EINTR retried. Returns bytes read, 0 at end, -1 with errno on failure.
ssize_t readChunk(int fd, char* buffer) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, kChunkSize);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

// Only a shared_ptr owner lets launch() call shared_from_this for its threads.
std::shared_ptr<Process> Process::create() { return std::shared_ptr<Process>(new Process()); }

// Closes only the descriptors still held; a read method or closeInput has already set its field to
// -1.
Process::~Process() {
    closeFd(inputFd_);
    closeFd(outputFd_);
    closeFd(errorFd_);
    closeFd(wakeFd_);
}

void Process::setLaunchPath(std::string path) { std::lock_guard l(mutex_); launchPath_ = std::move(path); }
void Process::setArguments(std::vector<std::string> a) { std::lock_guard l(mutex_); arguments_ = std::move(a); }
void Process::setCurrentDirectory(std::string path) { std::lock_guard l(mutex_); currentDirectory_ = std::move(path); }
void Process::setEnvironment(std::optional<std::map<std::string, std::string>> environment) {
    std::lock_guard l(mutex_);
    environment_ = std::move(environment);
}
void Process::setStandardInput(Stream s) { std::lock_guard l(mutex_); input_ = s; }
void Process::setStandardOutput(Stream s) { std::lock_guard l(mutex_); output_ = s; }
void Process::setStandardError(Stream s) { std::lock_guard l(mutex_); error_ = s; }
void Process::setOutputHandler(ReadHandler h) {
    std::lock_guard l(mutex_);
    outputHandler_ = std::move(h);
    // Setting a handler forces the stream to a pipe; clearing it leaves the stream as it was.
    if (outputHandler_) output_ = Stream::Pipe;
}
void Process::setErrorHandler(ReadHandler h) {
    std::lock_guard l(mutex_);
    errorHandler_ = std::move(h);
    if (errorHandler_) error_ = Stream::Pipe;
}
void Process::setTerminationHandler(TerminationHandler h) { std::lock_guard l(mutex_); terminationHandler_ = std::move(h); }
// With its own group, terminate() and kill() signal the whole group, and reap() ends what is left
// of it after waiting up to leftoverGrace.
void Process::setOwnProcessGroup(std::chrono::milliseconds leftoverGrace) {
    std::lock_guard l(mutex_);
    ownGroup_ = true;
    leftoverGrace_ = leftoverGrace;
}
// Only one descriptor is kept; launch makes it descriptor 3 in the child.
void Process::passDescriptor(int fd) { std::lock_guard l(mutex_); passedFd_ = fd; }

void Process::launch() {
    std::lock_guard lock(mutex_);
    if (launched_) throw Exception(kLaunchException, "task already launched");

    // A NUL would end a text early: the program would get another path or argument.
    auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    // Every text is checked before any pipe or spawn state exists, so a refusal leaves nothing to
    // clean up.
    bool nul = holdsNul(launchPath_) || holdsNul(currentDirectory_);
    for (const auto& argument : arguments_) nul = nul || holdsNul(argument);
    if (environment_)
        for (const auto& [name, value] : *environment_) nul = nul || holdsNul(name) || holdsNul(value);
    if (nul) throw Exception(kLaunchException, "launch path, argument, directory or environment holds a NUL character");

    struct stat info {};
    // The path must name an executable regular file; there is no search along PATH, and the check
    // is made at launch time, not when the path is set.
    if (launchPath_.empty() || ::stat(launchPath_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(launchPath_.c_str(), X_OK) != 0)
        throw Exception(kLaunchException, "launch path not accessible: " + launchPath_);
    if (!currentDirectory_.empty() &&
        (::stat(currentDirectory_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
        throw Exception(kLaunchException, "working directory doesn't exist: " + currentDirectory_);

    // Ends: [0] read, [1] write. The child gets one end of each piped stream.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child's ends are always closed in this process; this process's own ends are closed only
    // when launching fails.
    auto cleanUp = [&](bool closeParentEnds) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        closeFd(in[0]), closeFd(out[1]), closeFd(err[1]);
        if (closeParentEnds) closeFd(in[1]), closeFd(out[0]), closeFd(err[0]);
    };

    try {
        // Any stream that is neither Pipe nor Null adds no action, so the child inherits this
        // process's descriptor.
        auto connect = [&](Stream stream, int target, int ends[2], bool childReads) {
            if (stream == Stream::Pipe) {
                makePipe(ends);
                // Example: for standard output childReads is false, so out[1] becomes descriptor 1
                // in the child and out[0] stays here.
                posix_spawn_file_actions_adddup2(&actions, ends[childReads ? 0 : 1], target);
            } else if (stream == Stream::Null) {
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
            }
        };
        connect(input_, STDIN_FILENO, in, true);
        connect(output_, STDOUT_FILENO, out, false);
        connect(error_, STDERR_FILENO, err, false);
        if (!currentDirectory_.empty())
            posix_spawn_file_actions_addchdir_np(&actions, currentDirectory_.c_str());
        // Descriptors of this process opened without close-on-exec (by a
        // library, or inherited from our own launcher) stay out of the child.
        int firstClosed = STDERR_FILENO + 1;
        // Example: with a passed descriptor, it becomes 3 and everything from 4 upward is closed;
        // without one, everything from 3 is closed.
        if (passedFd_ >= 0) posix_spawn_file_actions_adddup2(&actions, passedFd_, firstClosed++);
        posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);
        // The eventfd exists only when a reader thread will poll it; closeReadingEnds writes to
        // it.
        if (outputHandler_ || errorHandler_) {
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
            if (wakeFd_ < 0) throw Exception(kLaunchException, "cannot create event: " + errorText(errno));
        }
    } catch (...) {
        cleanUp(true);
        throw;
    }

    // The child starts with default dispositions and nothing blocked, whatever this process set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup_) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> environmentTexts;
    if (environment_)
        for (auto& [name, value] : *environment_) environmentTexts.push_back(name + "=" + value);
    // argv[0] is the launch path itself, followed by the arguments.
    std::vector<char*> argv{launchPath_.data()};
    for (auto& a : arguments_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environmentTexts) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, launchPath_.c_str(), &actions, &attributes, argv.data(),
                              environment_ ? envp.data() : environ);
    if (error != 0) {
        cleanUp(true);
        closeFd(wakeFd_);
        throw Exception(kLaunchException, "launch failed for " + launchPath_ + ": " + errorText(error));
    }
    // With the child's write ends closed here, the readers see end of file once the child and its
    // inheritors exit.
    cleanUp(false);
    pid_ = pid;
    launched_ = true;
    inputFd_ = in[1];

    auto self = shared_from_this();
    // The handler is moved into its thread, so the member is empty after launch.
    if (outputHandler_) std::thread([self, fd = out[0], h = std::move(outputHandler_)] { self->readLoop(fd, h); }).detach();
    else outputFd_ = out[0];
    if (errorHandler_) std::thread([self, fd = err[0], h = std::move(errorHandler_)] { self->readLoop(fd, h); }).detach();
    else errorFd_ = err[0];
    std::thread([self] { self->reap(); }).detach();
}

void Process::reap() {
    // Wait without reaping first: the pid stays ours until reaped under the
    // lock, so terminate() can never signal a recycled pid.
    siginfo_t info {};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    // Runs while the child is still unreaped, so its id cannot have been given to another process.
    if (ownGroup_) endLeftovers();
    TerminationHandler handler;
    {
        std::lock_guard lock(mutex_);
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
        // Only a signal death sets the reason; status_ holds the signal number then, else the exit
        // code. If waitpid fails, both keep their earlier values.
        if (r == pid_ && WIFSIGNALED(status)) {
            reason_ = TerminationReason::UncaughtSignal;
            status_ = WTERMSIG(status);
        } else if (r == pid_) {
            status_ = WEXITSTATUS(status);
        }
        ended_ = true;
        // The handler is taken under the lock but called after it is released, so it can call this
        // object's locking getters; moving it out means it runs at most once.
        handler = std::move(terminationHandler_);
        terminationHandler_ = nullptr;
    }
    exited_.notify_all();
    if (handler) handler(*this);
}

// Sends SIGTERM to the group, polls every 10 ms until leftoverGrace passes, then sends SIGKILL and
// polls for up to two more seconds.
void Process::endLeftovers() {
    // The child is a zombie here: its id still names its group and no other.
    auto leftovers = [this] {
        auto members = ProcessIdentity::groupMembers(pid_);
        // The zombie child is itself a member of the group and does not count as a leftover.
        std::erase(members, pid_);
        return !members.empty();
    };
    auto waitForNone = [&](std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (leftovers()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    if (!leftovers()) return;
    ::kill(-pid_, SIGTERM);
    if (waitForNone(leftoverGrace_)) return;
    ::kill(-pid_, SIGKILL);
    waitForNone(std::chrono::seconds(2));
}

// Delivers each chunk to the handler until end of file or an error, then closes the pipe and
// passes an empty view to mark the end.
void Process::readLoop(int fd, ReadHandler handler) {
    std::string buffer(kChunkSize, '\0');
    bool draining = false;
    for (;;) {
        if (!draining) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The eventfd counter is never read, so one write keeps it readable and stops both
            // reader threads.
            if (fds[1].revents & POLLIN) {
                // Asked to stop: deliver what is there now, then end.
                draining = true;
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            } else if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                // Nothing readable on the pipe: wait again.
                continue;
            }
        }
        ssize_t n = readChunk(fd, buffer.data());
        // Ends at end of file, on an error, or, while draining, once the non-blocking pipe is
        // empty.
        if (n <= 0) break;
        handler(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    handler(std::string_view());
}

pid_t Process::pid() const { std::lock_guard l(mutex_); return pid_; }

bool Process::isRunning() const {
    std::lock_guard l(mutex_);
    return launched_ && !ended_;
}

void Process::terminate() {
    std::lock_guard l(mutex_);
    // The pid stays valid until reap() takes it under this same lock, so no other process can
    // receive the signal.
    if (launched_ && !ended_) ::kill(ownGroup_ ? -pid_ : pid_, SIGTERM);
}

void Process::kill() {
    std::lock_guard l(mutex_);
    if (launched_ && !ended_) ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
}

void Process::killDescendants() {
    std::lock_guard l(mutex_);
    // Unreaped, the child's id is its own: what is found below it is its.
    if (launched_ && !ended_) ProcessIdentity::signalDescendants(pid_, SIGKILL);
}

void Process::waitUntilExit() {
    std::unique_lock lock(mutex_);
    // Returns at once for a process that was never launched.
    exited_.wait(lock, [this] { return !launched_ || ended_; });
}

bool Process::waitUntilExit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return exited_.wait_for(lock, timeout, [this] { return !launched_ || ended_; });
}

int Process::terminationStatus() const { std::lock_guard l(mutex_); return status_; }
Process::TerminationReason Process::terminationReason() const { std::lock_guard l(mutex_); return reason_; }

// Takes the descriptor under the lock and sets the field to -1, so only one caller reads it and
// the destructor will not close it again. Reads until end of file; gives an empty text when there
// is no pipe or it was read already.
std::string Process::readToEnd(int& fdField) {
    int fd;
    {
        std::lock_guard l(mutex_);
        fd = fdField;
        fdField = -1;
    }
    if (fd < 0) return {};
    std::string result, buffer(kChunkSize, '\0');
    for (;;) {
        ssize_t n = readChunk(fd, buffer.data());
        if (n == 0) break;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw Exception(kReadException, "read failed: " + errorText(e));
        }
        result.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return result;
}

std::string Process::readOutputToEnd() { return readToEnd(outputFd_); }
std::string Process::readErrorToEnd() { return readToEnd(errorFd_); }

// Polls both pipes together, so a child that fills one pipe while this thread waits on the other
// cannot stall both sides. A read error stops the loop, closes both pipes and is thrown.
std::pair<std::string, std::string> Process::readOutputAndErrorToEnd() {
    int fds[2];
    {
        std::lock_guard l(mutex_);
        fds[0] = outputFd_, fds[1] = errorFd_;
        outputFd_ = errorFd_ = -1;
    }
    std::string texts[2], buffer(kChunkSize, '\0');
    int failure = 0;
    while ((fds[0] >= 0 || fds[1] >= 0) && !failure) {
        // poll ignores negative descriptors, so a pipe already at end of file drops out of the
        // wait.
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};  // negative fds are skipped
        if (::poll(p, 2, -1) < 0) {
            if (errno != EINTR) failure = errno;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = readChunk(fds[i], buffer.data());
            if (n > 0) texts[i].append(buffer.data(), static_cast<std::size_t>(n));
            else if (n == 0) closeFd(fds[i]);
            else failure = errno;
        }
    }
    closeFd(fds[0]);
    closeFd(fds[1]);
    if (failure) throw Exception(kReadException, "read failed: " + errorText(failure));
    return {std::move(texts[0]), std::move(texts[1])};
}

void Process::writeInput(std::string_view data) {
    int fd;
    {
        std::lock_guard l(mutex_);
        fd = inputFd_;
    }
    if (fd < 0) throw Exception(kReadException, "standard input is not an open pipe");
    // A child that closed its input must not take this process down with SIGPIPE.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // SIGPIPE is blocked on this thread only, so a write to a closed pipe fails with EPIPE
    // instead.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    int failure = 0;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (failure == EPIPE) {
        timespec zero {};
        // A zero timeout takes the pending SIGPIPE without waiting, so it is not delivered when
        // the old mask comes back.
        while (sigtimedwait(&pipeSignal, nullptr, &zero) == -1 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure) throw Exception(kReadException, "write failed: " + errorText(failure));
}

void Process::closeInput() {
    std::lock_guard l(mutex_);
    // Closing the write end gives the child end of file on its input.
    closeFd(inputFd_);
}

// Wakes the handler reader threads so they deliver what is buffered and end without waiting for
// end of file; does nothing when no handler was set.
void Process::closeReadingEnds() {
    std::lock_guard l(mutex_);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

Process::Result Process::run(const std::string& launchPath, const std::vector<std::string>& arguments,
                             const std::string& currentDirectory) {
    auto process = create();
    process->setLaunchPath(launchPath);
    process->setArguments(arguments);
    process->setCurrentDirectory(currentDirectory);
    process->setStandardOutput(Stream::Pipe);
    process->setStandardError(Stream::Pipe);
    process->launch();
    Result result;
    // Both streams are read to the end before waiting, so the child never blocks on a full pipe
    // while this thread waits for it to exit.
    std::tie(result.output, result.error) = process->readOutputAndErrorToEnd();
    process->waitUntilExit();
    result.status = process->terminationStatus();
    result.reason = process->terminationReason();
    return result;
}

}  // namespace quillon
