#include "TunnelcliHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "quillon/core/AtomicFile.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/PathHelper.h"

namespace fs = std::filesystem;

namespace quillon {
namespace {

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

// One log line per chunk of engine output; the end of the stream logs nothing.
Process::ReadHandler streamLogger(bool isError) {
    return [isError](std::string_view chunk) {
        if (chunk.empty()) return;
        OCExceptionHandler::execute([&] {
            if (!isValidUtf8(chunk)) return;
            if (isError) Logger::error("Tunnelcli: %@", chunk);
            else Logger::info("Tunnelcli: %@", chunk);
        });
    };
}

// mkdir -p, each created folder private to the user.
bool makeFolder(const fs::path& folder, std::string& failure) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            failure = partial.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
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

void TunnelcliHelper::writeConfig(std::string_view config) {
    fs::path folder = PathHelper::shared().applicationDirectory();
    std::string failure;
    if (!makeFolder(folder, failure) || !writeFileAtomically(folder / "tunnelcli.conf", config, &failure, 0600))
        Logger::error("Writing tunnelcli.conf failed: %@", failure);
}

bool TunnelcliHelper::start(std::function<void()> terminalHandler) {
    auto process = Process::create();
    process->setLaunchPath(tunnelCliDir_ + "tunnelcli");
    process->setCurrentDirectory(PathHelper::shared().applicationDirectory());
    process->setArguments({"-f", "tunnelcli.conf"});
    process->setOutputHandler(streamLogger(false));
    process->setErrorHandler(streamLogger(true));
    std::weak_ptr<TunnelcliHelper> weakSelf = weak_from_this();
    process->setTerminationHandler([weakSelf, terminalHandler = std::move(terminalHandler)](Process& ended) {
        handleTermination(weakSelf, ended, terminalHandler);
    });

    // Held across the launch, so that the end of a short-lived engine is
    // handled only after it has been stored.
    std::lock_guard lock(mutex_);
    if (OCExceptionHandler::execute([&] { process->launch(); })) return false;
    clientProcess_ = std::move(process);
    return true;
}

void TunnelcliHelper::handleTermination(const std::weak_ptr<TunnelcliHelper>& weakSelf, Process& ended,
                                        const std::function<void()>& terminalHandler) {
    auto self = weakSelf.lock();
    bool requested = false;
    if (self) {
        std::lock_guard lock(self->mutex_);
        requested = self->manualStop_;
        self->manualStop_ = false;
    }
    if (requested) {
        Logger::info("Tunnelcli stopped.");
    } else {
        if (terminalHandler) terminalHandler();
        Logger::info("Tunnelcli terminated.");
    }
    if (self) {
        std::lock_guard lock(self->mutex_);
        if (self->clientProcess_.get() == &ended) self->clientProcess_.reset();
    }
    ended.closeReadingEnds();
}

void TunnelcliHelper::stop() {
    {
        std::lock_guard lock(mutex_);
        if (clientProcess_) {
            if (clientProcess_->isRunning()) {
                manualStop_ = true;
                clientProcess_->terminate();
            }
            return;
        }
    }
    Logger::warning("Process not initialized or terminated with uncaught exception");
}

std::shared_ptr<Process> TunnelcliHelper::clientProcess() const {
    std::lock_guard lock(mutex_);
    return clientProcess_;
}

bool TunnelcliHelper::manualStop() const {
    std::lock_guard lock(mutex_);
    return manualStop_;
}

}  // namespace quillon
