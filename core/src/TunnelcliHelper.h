#pragma once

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

    // The application folder + "/tunnelcli/".
    const std::string& tunnelCliDir() const { return tunnelCliDir_; }

    // Runs the install script, and waits for it, unless all engine files are there.
    void installIfNeeded();
    // Replaces tunnelcli.conf in the application folder, creating the folder when missing.
    void writeConfig(std::string_view config);
    // Launches the engine; false when the launch failed. The terminal handler is
    // called, on a background thread, for every end of the engine that stop() did not ask for.
    bool start(std::function<void()> terminalHandler);
    // Asks a running engine to end; returns at once.
    void stop();

    // The engine last started, until its end has been handled.
    std::shared_ptr<Process> clientProcess() const;
    bool manualStop() const;

private:
    TunnelcliHelper();
    static void handleTermination(const std::weak_ptr<TunnelcliHelper>& weakSelf, Process& ended,
                                  const std::function<void()>& terminalHandler);

    const std::string tunnelCliDir_;
    mutable std::mutex mutex_;  // guards clientProcess_ and manualStop_
    std::shared_ptr<Process> clientProcess_;
    bool manualStop_ = false;
};

}  // namespace quillon
