#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// A child process with optional pipes: the program's stand-in for the
// platform's task. Started directly (argument vector, never a shell) with its
// three standard streams as its only descriptors; every
// child is reaped by a thread of its own that waits for that pid only, so no
// main loop is needed and no other child of the process is touched.
//
// Handlers run on background threads, concurrently with the caller and with
// each other. A Process stays alive while its child runs or its pipes are
// being read, even when the caller drops it.
class Process : public std::enable_shared_from_this<Process> {
public:
    // What a standard stream of the child is connected to.
    enum class Stream { Inherit, Null, Pipe };
    enum class TerminationReason { Exit, UncaughtSignal };

    // Called once per chunk as data arrives, and once more with an empty chunk
    // when the reading ends (end of stream or closeReadingEnds()).
    using ReadHandler = std::function<void(std::string_view chunk)>;
    using TerminationHandler = std::function<void(Process& process)>;

    static std::shared_ptr<Process> create();
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Set-up, before launch().
    void setLaunchPath(std::string path);
    void setArguments(std::vector<std::string> arguments);
    // Empty: the caller's working folder.
    void setCurrentDirectory(std::string path);
    // Without a call (or with nullopt) the caller's environment is inherited.
    void setEnvironment(std::optional<std::map<std::string, std::string>> environment);
    void setStandardInput(Stream stream);
    void setStandardOutput(Stream stream);
    void setStandardError(Stream stream);
    // Pipes the stream and reads it on a background thread as data arrives.
    void setOutputHandler(ReadHandler handler);
    void setErrorHandler(ReadHandler handler);
    // Called once on the reaper thread after the child ended (isRunning() is false by then).
    void setTerminationHandler(TerminationHandler handler);
    // The child leads a process group of its own, and whatever it starts
    // belongs to it: terminate() and kill() reach the whole group, and the
    // child's end is the end of the group. What is left of the group when the
    // child has ended gets SIGTERM, then SIGKILL after the grace, and only
    // then is the end reported. The group is signalled only while the child
    // is unreaped, so its id cannot have gone to another group.
    void setOwnProcessGroup(std::chrono::milliseconds leftoverGrace);
    // The descriptor becomes the child's descriptor 3 (its only one beyond
    // the standard streams); the caller keeps its own.
    void passDescriptor(int fd);

    // Starts the child. Throws quillon::Exception when the launch path is
    // missing or not executable, the working folder is unusable, or the
    // system refuses the start.
    void launch();

    pid_t pid() const;
    const std::string& launchPath() const { return launchPath_; }
    // Launched and not yet ended.
    bool isRunning() const;
    // SIGTERM while the child runs (its group, see setOwnProcessGroup);
    // nothing once it has ended.
    void terminate();
    // SIGKILL, likewise.
    void kill();
    // SIGKILL for every process below the running child, in its group or
    // not, but not the child itself (a child that keeps what its own
    // children start below it, as the engine's gate does, then ends by
    // itself).
    void killDescendants();
    // Blocks until the child has ended (at once when it never launched).
    void waitUntilExit();
    // As waitUntilExit(), for at most the timeout; true when the child has ended.
    bool waitUntilExit(std::chrono::milliseconds timeout);
    // Exit code, or signal number for an uncaught signal; 0 before the end.
    int terminationStatus() const;
    TerminationReason terminationReason() const;

    // Pipes without a handler are read by the caller. These block until end
    // of stream and throw quillon::Exception when a read fails.
    std::string readOutputToEnd();
    std::string readErrorToEnd();
    // Reads both piped outputs together until each is closed, so that neither
    // fills up while the other is read. Returns {output, error}.
    std::pair<std::string, std::string> readOutputAndErrorToEnd();

    // Standard input as a pipe: write to it, then close it.
    void writeInput(std::string_view data);
    void closeInput();

    // Stops the handler-driven reading: what the pipes hold now is still
    // delivered, then each handler gets its end-of-stream call and the
    // reading ends are closed. Later output of the stream (say, from a
    // grandchild that kept it open) is not read.
    void closeReadingEnds();

    // Launches, drains both outputs together and waits for the end.
    struct Result {
        int status = 0;
        TerminationReason reason = TerminationReason::Exit;
        std::string output;
        std::string error;
    };
    static Result run(const std::string& launchPath, const std::vector<std::string>& arguments,
                      const std::string& currentDirectory = {});

private:
    Process() = default;
    void reap();
    void endLeftovers();
    void readLoop(int fd, ReadHandler handler);
    std::string readToEnd(int& fd);

    mutable std::mutex mutex_;
    std::condition_variable exited_;
    std::string launchPath_;
    std::vector<std::string> arguments_;
    std::string currentDirectory_;
    std::optional<std::map<std::string, std::string>> environment_;
    Stream input_ = Stream::Inherit, output_ = Stream::Inherit, error_ = Stream::Inherit;
    ReadHandler outputHandler_, errorHandler_;
    TerminationHandler terminationHandler_;
    bool ownGroup_ = false;
    std::chrono::milliseconds leftoverGrace_{0};
    int passedFd_ = -1;

    pid_t pid_ = -1;
    bool launched_ = false;
    bool ended_ = false;
    int status_ = 0;
    TerminationReason reason_ = TerminationReason::Exit;
    int inputFd_ = -1, outputFd_ = -1, errorFd_ = -1;  // caller-read ends
    int wakeFd_ = -1;                                  // eventfd that stops the readers
};

}  // namespace quillon
