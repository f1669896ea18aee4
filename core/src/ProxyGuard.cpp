#include "ProxyGuard.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "CorePrograms.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/Process.h"

namespace quillon {
namespace {

// A guard that ends sooner than this after its start cannot run here (a
// broken install): the next one waits that long, so that none is started in
// a busy loop.
constexpr auto kShortestLife = std::chrono::seconds(1);

}  // namespace

struct ProxyGuard::State {
    std::mutex mutex;
    std::condition_variable dismissedSignal;
    std::shared_ptr<Process> process;
    std::chrono::steady_clock::time_point started;
    int lockDescriptor = -1;
    ProxyStateRecord::Identity owner;
    bool dismissed = false;

    // With the mutex held.
    static bool launch(const std::shared_ptr<State>& state);
    // On the ended guard's reaper thread.
    static void replace(const std::weak_ptr<State>& weak, Process& ended);
};

void ProxyGuard::State::replace(const std::weak_ptr<State>& weak, Process& ended) {
    auto state = weak.lock();
    if (!state) return;
    std::unique_lock lock(state->mutex);
    auto current = [&] { return !state->dismissed && state->process.get() == &ended; };
    if (!current()) return;
    Logger::warning("The proxy guard (process %d) ended while the program runs; another is started.", ended.pid());
    state->dismissedSignal.wait_until(lock, state->started + kShortestLife, [&] { return state->dismissed; });
    // A start of the proxy may have started one meanwhile.
    if (current()) launch(state);
}

bool ProxyGuard::State::launch(const std::shared_ptr<State>& state) {
    const auto& owner = state->owner;
    auto process = Process::create();
    process->setLaunchPath(CorePrograms::proxyGuard());
    process->setArguments({"--bundle", Bundle::main()->bundlePath().string(), "--owner", std::to_string(owner.pid),
                           std::to_string(owner.startTime), owner.bootId});
    // Its standard input is the pipe: nothing is written until the program's end closes it.
    process->setStandardInput(Process::Stream::Pipe);
    process->setStandardOutput(Process::Stream::Null);
    process->passDescriptor(state->lockDescriptor);
    process->setTerminationHandler([weak = std::weak_ptr<State>(state)](Process& ended) { replace(weak, ended); });
    try {
        process->launch();
    } catch (const Exception& e) {
        Logger::error("The proxy guard cannot be started: %@", e.description());
        state->process.reset();
        return false;
    }
    state->process = std::move(process);
    state->started = std::chrono::steady_clock::now();
    return true;
}

ProxyGuard::ProxyGuard() : state_(std::make_shared<State>()) {}

ProxyGuard::~ProxyGuard() {
    std::shared_ptr<Process> process;
    {
        std::lock_guard lock(state_->mutex);
        state_->dismissed = true;
        process = std::move(state_->process);
    }
    state_->dismissedSignal.notify_all();
    if (!process || !process->isRunning()) return;
    process->setTerminationHandler(nullptr);
    OCExceptionHandler::execute([&] { process->writeInput("done\n"); });
    process->closeInput();
}

bool ProxyGuard::ensureRunning(int lockDescriptor, const ProxyStateRecord::Identity& owner) {
    std::lock_guard lock(state_->mutex);
    if (state_->process && state_->process->isRunning()) return true;
    state_->lockDescriptor = lockDescriptor;
    state_->owner = owner;
    return State::launch(state_);
}

int ProxyGuard::pid() const {
    std::lock_guard lock(state_->mutex);
    const auto& process = state_->process;
    return process && process->isRunning() ? process->pid() : -1;
}

}  // namespace quillon
