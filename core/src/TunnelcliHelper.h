#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quillon/core/Process.h"

namespace quillon {

// Looks after the proxy engine: installs it where it is missing, writes its
// configuration, starts it with both output streams fed into the log, tells an
// end that was asked for from one that was not, and stops it.
class TunnelcliHelper : public std::enable_shared_from_this<TunnelcliHelper> {
public:
    // The engine folder's files, in the order they are checked.
    static constexpr const char* kEngineFiles[] = {
        "tunnelcli", "libcrypto.so.1.1", "libpcre.so.1", "libpcreposix.so.0", "libssl.so.1.1"};

    // Made on first use; kept until the process ends.
    static std::shared_ptr<TunnelcliHelper> shared();
    // Tests put a fresh instance in place of the shared one.
    static void replaceShared(std::shared_ptr<TunnelcliHelper> helper);
    // A fresh instance; its engine folder is taken from the paths of now.
    static std::shared_ptr<TunnelcliHelper> create();

    // How long a requested stop waits for the engine's end before SIGKILL,
    // and how long the end may then still take.
    static constexpr std::chrono::milliseconds kStopGrace{3000};
    static constexpr std::chrono::milliseconds kKillWait{2000};

    // Told of each engine's launch, while the engine is still held at its
    // gate (before anything of its end), and of each end, on the termination
    // thread, before the end is handled. When `launched` answers false the
    // engine never runs: its gate is closed and the start fails.
    struct Observer {
        std::function<bool(const Process&)> launched;
        std::function<void(const Process&)> ended;
    };

    // The application folder + "/tunnelcli/".
    const std::string& tunnelCliDir() const { return tunnelCliDir_; }

    // Runs the install script, and waits for it, unless all engine files are there.
    void installIfNeeded();
    // Replaces tunnelcli.conf in the application folder, creating the folder
    // when missing; false (and an error line) when the file could not be written.
    bool writeConfig(std::string_view config);
    // Launches the engine in a process group of its own, through its gate
    // (core/programs/EngineGate.cpp), which holds it until the observer has
    // been told and keeps everything it starts below it; false when the
    // launch failed. The terminal handler is called, on a background thread,
    // for every end of the current engine that stop() did not ask for. The
    // engine's end is the end of everything it started.
    bool start(std::function<void()> terminalHandler, Observer observer = {});
    // Asks a running engine (its whole group, and what left it) to end and
    // returns at once; what has not ended kStopGrace later gets SIGKILL.
    void stop();
    // Waits until the end of the engine has been handled, for at most the
    // timeout; true when no engine is left.
    bool waitUntilEnded(std::chrono::milliseconds timeout);

    // The engine last started, until its end has been handled.
    std::shared_ptr<Process> clientProcess() const;
    // A stop of the current engine was asked for and its end not yet handled.
    bool manualStop() const;

private:
    // What a stop asked of one engine process.
    struct StopState {
        bool requested = false;
        bool escalating = false;
    };

    TunnelcliHelper();
    static void handleTermination(const std::weak_ptr<TunnelcliHelper>& weakSelf, Process& ended,
                                  const std::function<void()>& terminalHandler,
                                  const std::shared_ptr<StopState>& stopState, const Observer& observer);

    const std::string tunnelCliDir_;
    mutable std::mutex mutex_;  // guards clientProcess_ and clientStop_, and every StopState
    std::condition_variable endHandled_;
    std::shared_ptr<Process> clientProcess_;
    std::shared_ptr<StopState> clientStop_;  // that of clientProcess_
};

}  // namespace quillon
