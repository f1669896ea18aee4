#include "quillon/core/ProxyManager.h"

#include <chrono>
#include <thread>

#include "TunnelcliHelper.h"
#include "quillon/core/PacServer.h"
#include "quillon/core/ProxyConfHelper.h"

namespace quillon {
namespace {

// How long a new start waits for the end of an engine it asked to stop.
constexpr auto kOldEngineGrace = std::chrono::seconds(5);

bool engineRuns(const std::shared_ptr<Process>& process) { return process && process->isRunning(); }

}  // namespace

ProxyManager& ProxyManager::shared() {
    // Kept until the process ends; never destroyed, so no exit-time ordering applies.
    static ProxyManager* instance = new ProxyManager();
    return *instance;
}

void ProxyManager::initialize() {
    ProxyConfHelper::shared().installHelperIfNeeded();
    TunnelcliHelper::shared()->installIfNeeded();
}

void ProxyManager::setupProxyConfig(std::string_view config, std::int64_t port) {
    lastError.clear();
    port_ = port;
    TunnelcliHelper::shared()->writeConfig(config);
}

bool ProxyManager::isRunning() {
    lastError.clear();
    bool engine = engineRuns(TunnelcliHelper::shared()->clientProcess());
    auto& conf = ProxyConfHelper::shared();
    if (conf.pacContent.empty()) return engine;
    const PacServer* server = conf.webServer();
    return engine && server && server->isRunning();
}

bool ProxyManager::startProxy(std::function<void()> terminalHandler) {
    lastError.clear();
    if (isRunning()) {
        lastError = kAlreadyRunning;
        return false;
    }
    // An engine of ours still runs when only the mode changed (pacContent set
    // or cleared); left alone, nobody would own it after this start.
    stopEngineOutsideTheMode();

    auto& conf = ProxyConfHelper::shared();
    SystemProxyOutcome outcome = conf.pacContent.empty() ? conf.enableGlobalProxy(port_) : conf.enableAutoProxy();
    switch (outcome) {
    case SystemProxyOutcome::pacServerFailed:
        lastError = kPacServerFailed;
        return false;
    case SystemProxyOutcome::helperFailed:
        lastError = kHelperFailed;
        return false;
    case SystemProxyOutcome::done:
        break;
    }
    systemProxySet_ = true;

    if (TunnelcliHelper::shared()->start(std::move(terminalHandler))) return true;
    // Without an engine the system proxy would point at nothing, with no way
    // back through stopProxy(): switch it off and stop this start's PAC server.
    switchOffSystemProxyWeSet();
    lastError = kEngineFailed;
    return false;
}

void ProxyManager::stopProxy() {
    if (!isRunning()) {
        // The engine ended by itself, or runs outside the current mode: the
        // system proxy this process set must not keep pointing at it.
        auto engine = TunnelcliHelper::shared();
        if (engineRuns(engine->clientProcess())) engine->stop();
        switchOffSystemProxyWeSet();
        return;
    }
    lastError.clear();
    TunnelcliHelper::shared()->stop();
    ProxyConfHelper::shared().disableProxy(port_);
    systemProxySet_ = false;
}

void ProxyManager::stopEngineOutsideTheMode() {
    auto engine = TunnelcliHelper::shared();
    auto old = engine->clientProcess();
    if (!engineRuns(old)) return;
    engine->stop();
    // Its end must be handled (as a requested one) before a new engine is
    // started, or that end could be taken for the new engine's.
    auto deadline = std::chrono::steady_clock::now() + kOldEngineGrace;
    while (engine->clientProcess() == old && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void ProxyManager::switchOffSystemProxyWeSet() {
    if (!systemProxySet_) return;
    ProxyConfHelper::shared().disableProxy(port_);
    systemProxySet_ = false;
}

}  // namespace quillon
