#include "ProxyGuard.h"

#include "CorePrograms.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/Process.h"

namespace quillon {

ProxyGuard::~ProxyGuard() {
    if (!process_ || !process_->isRunning()) return;
    process_->setTerminationHandler(nullptr);
    OCExceptionHandler::execute([&] { process_->writeInput("done\n"); });
    process_->closeInput();
}

bool ProxyGuard::ensureRunning(int lockDescriptor, const ProxyStateRecord::Identity& owner) {
    if (process_ && process_->isRunning()) return true;
    auto process = Process::create();
    process->setLaunchPath(CorePrograms::proxyGuard());
    process->setArguments({"--bundle", Bundle::main()->bundlePath().string(), "--owner", std::to_string(owner.pid),
                           std::to_string(owner.startTime), owner.bootId});
    // Its standard input is the pipe: nothing is written until the program's end closes it.
    process->setStandardInput(Process::Stream::Pipe);
    process->setStandardOutput(Process::Stream::Null);
    process->passDescriptor(lockDescriptor);
    process->setTerminationHandler([](Process& ended) {
        Logger::warning("The proxy guard (process %d) ended while the program runs; the next start starts another.",
                        ended.pid());
    });
    try {
        process->launch();
    } catch (const Exception& e) {
        Logger::error("The proxy guard cannot be started: %@", e.description());
        return false;
    }
    process_ = std::move(process);
    return true;
}

int ProxyGuard::pid() const { return process_ && process_->isRunning() ? process_->pid() : -1; }

}  // namespace quillon
