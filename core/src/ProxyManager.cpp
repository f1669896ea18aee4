#include "quillon/core/ProxyManager.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "ProcessIdentity.h"
#include "ProxyStateRecord.h"
#include "TunnelcliHelper.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PacServer.h"
#include "quillon/core/ProxyConfHelper.h"

namespace fs = std::filesystem;

namespace quillon {
namespace {

// The longest a stopped engine takes to end: its grace, then SIGKILL.
constexpr auto kEngineEndBound = TunnelcliHelper::kStopGrace + TunnelcliHelper::kKillWait;

bool engineRuns(const std::shared_ptr<Process>& process) { return process && process->isRunning(); }

// The process is the engine at this path: its executable, or the script an
// interpreter runs.
bool runsEngine(pid_t pid, const std::string& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    auto same = [&](const std::string& candidate) {
        return !candidate.empty() && (candidate == path || (!ec && candidate == canonical.string()));
    };
    if (same(ProcessIdentity::executable(pid))) return true;
    auto arguments = ProcessIdentity::arguments(pid);
    return arguments.size() > 1 && same(arguments[1]);
}

}  // namespace

ProxyManager& ProxyManager::shared() {
    // Kept until the process ends; never destroyed, so no exit-time ordering applies.
    static ProxyManager* instance = new ProxyManager();
    return *instance;
}

ProxyManager::ProxyManager() : record_(std::make_shared<ProxyStateRecord>()) {}

ProxyManager::~ProxyManager() = default;

void ProxyManager::initialize() {
    recoverEarlierRun();
    ProxyConfHelper::shared().installHelperIfNeeded();
    TunnelcliHelper::shared()->installIfNeeded();
}

void ProxyManager::setupProxyConfig(std::string_view config, std::int64_t port) {
    lastError.clear();
    port_ = port;
    configWritten_ = TunnelcliHelper::shared()->writeConfig(config);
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
    if (!clearTheWayForAnEngine()) {
        lastError = kAlreadyRunning;
        return false;
    }
    // The engine would run on a configuration other than the one last given.
    if (!configWritten_) {
        lastError = kEngineFailed;
        return false;
    }

    auto& conf = ProxyConfHelper::shared();
    const bool automatic = !conf.pacContent.empty();
    SystemProxyOutcome outcome = automatic ? conf.enableAutoProxy() : conf.enableGlobalProxy(port_);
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
    record_->systemProxySet({automatic ? "auto" : "global", port_, conf.pacPort(), ProxyConfHelper::pacURL(conf.pacPort())});

    auto engine = TunnelcliHelper::shared();
    TunnelcliHelper::Observer observer{
        [record = record_, path = engine->tunnelCliDir() + "tunnelcli"](const Process& process) {
            record->engineStarted({process.pid(), ProcessIdentity::startTime(process.pid()).value_or(0), path});
        },
        [record = record_](const Process& process) { record->engineEnded(process.pid()); }};
    if (engine->start(std::move(terminalHandler), std::move(observer))) return true;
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
    record_->systemProxyOff();
}

bool ProxyManager::waitForEngineEnd() {
    if (TunnelcliHelper::shared()->waitUntilEnded(kEngineEndBound)) return true;
    Logger::error("The engine has not ended; the next start will end it.");
    return false;
}

bool ProxyManager::clearTheWayForAnEngine() {
    auto engine = TunnelcliHelper::shared();
    auto current = engine->clientProcess();
    if (!current) return true;
    // A stop under way (or an end not yet handled): that end comes first, or
    // it could be taken for the new engine's.
    const bool ending = engine->manualStop() || !current->isRunning();
    if (ending) engine->waitUntilEnded(kEngineEndBound);
    if (isRunning()) return false;
    if (!engine->clientProcess()) return true;
    // Still running, outside the current mode (pacContent set or cleared):
    // left alone, nobody would own it after this start.
    if (!ending) {
        engine->stop();
        engine->waitUntilEnded(kEngineEndBound);
    }
    return !engine->clientProcess();
}

void ProxyManager::switchOffSystemProxyWeSet() {
    if (!systemProxySet_) return;
    ProxyConfHelper::shared().disableProxy(port_);
    systemProxySet_ = false;
    record_->systemProxyOff();
}

void ProxyManager::recoverEarlierRun() {
    const fs::path file = ProxyStateRecord::file();
    auto earlier = ProxyStateRecord::read(file);
    std::error_code ec;
    if (!earlier) {
        fs::remove(file, ec);  // an unreadable record names nothing that can be mended safely
        return;
    }
    if (ProcessIdentity::isAlive(earlier->ownerPid, earlier->ownerStartTime)) return;  // its run still owns it

    if (const auto& set = earlier->systemProxy) {
        ProxyConfHelper::shared().switchOff(set->port, set->pacURL);
        Logger::info("Switched off the system proxy (mode %@, port %d, PAC URL %@) that an earlier run left set.",
                     set->mode, set->port, set->pacURL);
    }
    if (const auto& left = earlier->engine) {
        if (ProcessIdentity::isAlive(left->pid, left->startTime) && runsEngine(left->pid, left->path)) {
            if (ProcessIdentity::end(left->pid, left->startTime, TunnelcliHelper::kStopGrace, TunnelcliHelper::kKillWait))
                Logger::info("Ended the engine (process %d) that an earlier run left running.", left->pid);
            else
                Logger::error("The engine (process %d) that an earlier run left running did not end.", left->pid);
        }
    }
    fs::remove(file, ec);
}

}  // namespace quillon
