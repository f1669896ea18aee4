#include "TunnelcliHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "CorePrograms.h"
#include "quillon/core/AtomicFile.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/PathHelper.h"

namespace fs = std::filesystem;

namespace quillon {
namespace {

// How long the gate may take to end once everything below it was killed.
constexpr auto kGateEndWait = std::chrono::milliseconds(500);

std::mutex sharedMutex;
std::shared_ptr<TunnelcliHelper> sharedInstance;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, and
// no sequence cut at the end of the chunk.
bool isValidUtf8(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = byte(i);
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else return false;
        if (i + length > text.size()) return false;
        if (byte(i + 1) < low || byte(i + 1) > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if ((byte(i + k) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// The engine's two output streams until both have ended. Its end is handled
// after its last words are logged: the page shows them when it hears of the
// end. A descendant that keeps a stream open delays that by kOutputGrace at most.
class OutputEnds {
public:
    static constexpr auto kOutputGrace = std::chrono::seconds(2);

    void ended() {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        allEnded_.notify_all();
    }
    void waitForBoth() {
        std::unique_lock lock(mutex_);
        allEnded_.wait_for(lock, kOutputGrace, [this] { return open_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable allEnded_;
    int open_ = 2;
};

// One log line per chunk of engine output; the end of the stream logs nothing.
Process::ReadHandler streamLogger(bool isError, std::shared_ptr<OutputEnds> ends) {
    return [isError, ends = std::move(ends)](std::string_view chunk) {
        if (chunk.empty()) {
            ends->ended();
            return;
        }
        OCExceptionHandler::execute([&] {
            if (!isValidUtf8(chunk)) return;
            if (isError) Logger::error("Tunnelcli: %@", chunk);
            else Logger::info("Tunnelcli: %@", chunk);
        });
    };
}

}  // namespace

TunnelcliHelper::TunnelcliHelper() : tunnelCliDir_(PathHelper::shared().applicationDirectory() + "/tunnelcli/") {}

std::shared_ptr<TunnelcliHelper> TunnelcliHelper::create() {
    return std::shared_ptr<TunnelcliHelper>(new TunnelcliHelper());
}

std::shared_ptr<TunnelcliHelper> TunnelcliHelper::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedInstance) sharedInstance = create();
    return sharedInstance;
}

void TunnelcliHelper::replaceShared(std::shared_ptr<TunnelcliHelper> helper) {
    std::lock_guard lock(sharedMutex);
    sharedInstance = std::move(helper);
}

void TunnelcliHelper::installIfNeeded() {
    bool complete = true;
    for (const char* name : kEngineFiles) {
        std::error_code ec;
        if (!fs::exists(tunnelCliDir_ + name, ec)) {
            complete = false;
            break;
        }
    }
    if (complete) return;

    bool installed = false;
    if (auto script = Bundle::main()->pathForResource("install_tunnelcli.sh")) {
        try {
            auto process = Process::create();
            process->setLaunchPath(script->string());
            process->setArguments({""});
            process->launch();
            process->waitUntilExit();
            installed = process->terminationReason() == Process::TerminationReason::Exit &&
                        process->terminationStatus() == 0;
        } catch (const Exception&) {
            // A script that cannot start is a failed installation.
        }
    }
    Logger::info(installed ? "Install tunnelcli succeeded." : "Install tunnelcli failed.");
}

bool TunnelcliHelper::writeConfig(std::string_view config) {
    fs::path folder = PathHelper::shared().applicationDirectory();
    std::string failure;
    if (makeFolder(folder, failure) && writeFileAtomically(folder / "tunnelcli.conf", config, &failure, 0600)) return true;
    Logger::error("Writing tunnelcli.conf failed: %@", failure);
    return false;
}

bool TunnelcliHelper::start(std::function<void()> terminalHandler, Observer observer) {
    const std::string engine = tunnelCliDir_ + "tunnelcli";
    auto process = Process::create();
    process->setLaunchPath(CorePrograms::engineGate());
    process->setCurrentDirectory(PathHelper::shared().applicationDirectory());
    process->setArguments({engine, "-f", "tunnelcli.conf"});
    process->setStandardInput(Process::Stream::Pipe);  // the gate's release
    process->setOwnProcessGroup(kStopGrace);
    auto outputEnds = std::make_shared<OutputEnds>();
    process->setOutputHandler(streamLogger(false, outputEnds));
    process->setErrorHandler(streamLogger(true, outputEnds));
    auto stopState = std::make_shared<StopState>();
    std::weak_ptr<TunnelcliHelper> weakSelf = weak_from_this();
    process->setTerminationHandler([weakSelf, terminalHandler = std::move(terminalHandler), stopState, observer,
                                    outputEnds](Process& ended) {
        outputEnds->waitForBoth();
        handleTermination(weakSelf, ended, terminalHandler, stopState, observer);
    });

    // Held across the launch, so that the end of a short-lived engine is
    // handled only after it has been stored and its launch told.
    std::lock_guard lock(mutex_);
    if (OCExceptionHandler::execute([&] {
            // As a launch of the engine itself would fail.
            std::error_code ec;
            if (::access(engine.c_str(), X_OK) != 0 || !fs::is_regular_file(engine, ec))
                throw Exception("NSInvalidArgumentException", "launch path not accessible: " + engine);
            process->launch();
        }))
        return false;
    bool onRecord = true;
    std::exception_ptr failure;  // goes on to the caller once the gate is ended
    try {
        if (observer.launched) onRecord = observer.launched(*process);
    } catch (...) {
        onRecord = false;
        failure = std::current_exception();
    }
    if (!onRecord) {
        // Never released: the gate ends without starting the engine.
        process->closeInput();
        process->kill();
        if (failure) std::rethrow_exception(failure);
        return false;
    }
    clientProcess_ = process;
    clientStop_ = std::move(stopState);
    OCExceptionHandler::execute([&] { process->writeInput("r"); });
    process->closeInput();
    return true;
}

void TunnelcliHelper::handleTermination(const std::weak_ptr<TunnelcliHelper>& weakSelf, Process& ended,
                                        const std::function<void()>& terminalHandler,
                                        const std::shared_ptr<StopState>& stopState, const Observer& observer) {
    auto self = weakSelf.lock();
    bool requested = false, current = true;
    if (self) {
        std::lock_guard lock(self->mutex_);
        requested = stopState->requested;
        stopState->requested = false;
        current = self->clientProcess_.get() == &ended;
    }
    if (observer.ended) observer.ended(ended);
    // An engine that is no longer the current one has no say in what the
    // application hears.
    if (current) {
        if (requested) {
            Logger::info("Tunnelcli stopped.");
        } else {
            if (terminalHandler) terminalHandler();
            Logger::info("Tunnelcli terminated.");
        }
    }
    if (self) {
        {
            std::lock_guard lock(self->mutex_);
            if (self->clientProcess_.get() == &ended) {
                self->clientProcess_.reset();
                self->clientStop_.reset();
            }
        }
        self->endHandled_.notify_all();
    }
    ended.closeReadingEnds();
}

void TunnelcliHelper::stop() {
    std::shared_ptr<Process> watched;
    {
        std::lock_guard lock(mutex_);
        if (clientProcess_ && clientProcess_->isRunning()) {
            clientStop_->requested = true;
            clientProcess_->terminate();
            if (!clientStop_->escalating) watched = clientProcess_;
            clientStop_->escalating = true;
        }
        if (clientProcess_ && !watched) return;
    }
    if (!watched) {
        Logger::warning("Process not initialized or terminated with uncaught exception");
        return;
    }
    // An engine that ignores its termination request must still end: it
    // would hold its port and keep every later start from running.
    std::thread([process = std::move(watched)] {
        if (process->waitUntilExit(kStopGrace)) return;
        Logger::warning("The engine did not end within %d ms of its stop; killing it.", kStopGrace.count());
        // Everything below the gate first, while the gate still holds what
        // left the engine's group; the gate then ends by itself.
        process->killDescendants();
        if (process->waitUntilExit(kGateEndWait)) return;
        process->kill();
    }).detach();
}

bool TunnelcliHelper::waitUntilEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return endHandled_.wait_for(lock, timeout, [this] { return !clientProcess_; });
}

std::shared_ptr<Process> TunnelcliHelper::clientProcess() const {
    std::lock_guard lock(mutex_);
    return clientProcess_;
}

bool TunnelcliHelper::manualStop() const {
    std::lock_guard lock(mutex_);
    return clientStop_ && clientStop_->requested;
}

}  // namespace quillon
