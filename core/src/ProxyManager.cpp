#include "quillon/core/ProxyManager.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "quillon/core/ProcessIdentity.h"
#include "ProxyGuard.h"
#include "ProxyLock.h"
#include "ProxyRecovery.h"
#include "ProxyStateRecord.h"
#include "TunnelcliHelper.h"
#include "quillon/core/Logger.h"
#include "quillon/core/ThreadCheck.h"
#include "quillon/core/PacServer.h"
#include "quillon/core/PathHelper.h"
#include "quillon/core/ProxyConfHelper.h"
#include "quillon/core/SerialWorker.h"

namespace fs = std::filesystem;

namespace quillon {
namespace {

// The longest a stopped engine takes to end: its grace, then SIGKILL.
constexpr auto kEngineEndBound = TunnelcliHelper::kStopGrace + TunnelcliHelper::kKillWait;

bool engineRuns(const std::shared_ptr<Process>& process) { return process && process->isRunning(); }

bool isExecutableFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ProxyManager& ProxyManager::shared() {
    // Kept until the process ends; never destroyed, so no exit-time ordering applies.
    static ProxyManager* instance = new ProxyManager();
    return *instance;
}

SerialWorker& ProxyManager::worker() {
    // Kept until the process ends, like the shared manager it serves.
    static SerialWorker* instance = new SerialWorker();
    return *instance;
}

ProxyManager::ProxyManager()
    : record_(std::make_shared<ProxyStateRecord>()),
      lock_(std::make_unique<ProxyLock>()),
      guard_(std::make_unique<ProxyGuard>()) {}

ProxyManager::~ProxyManager() = default;

std::string ProxyManager::enginePath() const { return TunnelcliHelper::shared()->tunnelCliDir() + "tunnelcli"; }

int ProxyManager::guardPid() const { return guard_->pid(); }

void ProxyManager::initialize() {
    ThreadCheck::assertOffMainLoop("ProxyManager::initialize");
    if (lock_->held()) {
        recoverEarlierRun();
    } else if (lock_->acquire()) {
        recoverEarlierRun();
        // Held again from this instance's first start on; until then another
        // instance may manage the proxy.
        lock_->release();
    } else {
        Logger::info("What an earlier run left is not mended now: %@.", lock_->refusal());
    }
    ProxyConfHelper::shared().installHelperIfNeeded();
    TunnelcliHelper::shared()->installIfNeeded();
}

void ProxyManager::setupProxyConfig(std::string_view config, std::int64_t port) {
    ThreadCheck::assertOffMainLoop("ProxyManager::setupProxyConfig");
    lastError.clear();
    port_ = port;
    portGiven_ = true;
    configWritten_ = TunnelcliHelper::shared()->writeConfig(config);
}

bool ProxyManager::isRunning() {
    ThreadCheck::assertOffMainLoop("ProxyManager::isRunning");
    lastError.clear();
    bool engine = engineRuns(TunnelcliHelper::shared()->clientProcess());
    auto& conf = ProxyConfHelper::shared();
    if (conf.pacContent.empty()) return engine;
    const PacServer* server = conf.webServer();
    return engine && server && server->isRunning();
}

bool ProxyManager::startProxy(std::function<void()> terminalHandler) {
    ThreadCheck::assertOffMainLoop("ProxyManager::startProxy");
    lastError.clear();
    if (!clearTheWayForAnEngine()) {
        lastError = kAlreadyRunning;
        return false;
    }
    const char* failure = checkStartable();
    if (!failure) failure = claimTheProxy();
    if (!failure) failure = setSystemProxy();
    if (failure) {
        lastError = failure;
        return false;
    }
    if (startEngine(std::move(terminalHandler))) return true;
    // Without an engine the system proxy would point at nothing, with no way
    // back through stopProxy(): switch it off and stop this start's PAC server.
    switchOffSystemProxyWeSet();
    lastError = kEngineFailed;
    return false;
}

const char* ProxyManager::checkStartable() const {
    auto refuse = [](const char* failure, const std::string& why) {
        Logger::error("The proxy was not started: %@", why);
        return failure;
    };
    if (!portGiven_ || port_ < 1 || port_ > 65535)
        return refuse(kEngineFailed, portGiven_ ? "the configured port " + std::to_string(port_) + " is no port"
                                                : "no port has been configured");
    // The engine would run on no configuration, or another than the one last given.
    const fs::path config = fs::path(PathHelper::shared().applicationDirectory()) / "tunnelcli.conf";
    std::error_code ec;
    if (!configWritten_ || !fs::is_regular_file(config, ec))
        return refuse(kEngineFailed, "no configuration has been written to " + config.string());
    if (!isExecutableFile(enginePath()))
        return refuse(kEngineFailed, "the engine " + enginePath() + " is missing or not executable");
    if (!isExecutableFile(ProxyConfHelper::helperPath()))
        return refuse(kHelperFailed, "the helper tool " + ProxyConfHelper::helperPath() + " is missing or not executable");
    return nullptr;
}

const char* ProxyManager::claimTheProxy() {
    if (!lock_->held()) {
        if (!lock_->acquire()) {
            // Nothing is set, and the page shows this line with the reason.
            Logger::error("The proxy was not started: %@.", lock_->refusal());
            return kHelperFailed;
        }
        recoverEarlierRun();
    }
    if (!guard_->ensureRunning(lock_->descriptor(), ProxyStateRecord::self())) {
        Logger::error("The proxy was not started: nothing could switch it off if the program ended.");
        return kHelperFailed;
    }
    return nullptr;
}

const char* ProxyManager::setSystemProxy() {
    auto& conf = ProxyConfHelper::shared();
    // On record before the helper tool runs: an "off" for a mode that was
    // never set harms nothing, a mode set without a record would stay.
    conf.setBeforeSetting([this](const ProxyConfHelper::Setting& setting) {
        return record_->systemProxySet({setting.mode, port_, setting.pacPort, setting.pacURL});
    });
    const SystemProxyOutcome outcome = conf.pacContent.empty() ? conf.enableGlobalProxy(port_) : conf.enableAutoProxy();
    conf.setBeforeSetting({});
    switch (outcome) {
    case SystemProxyOutcome::pacServerFailed:
        return kPacServerFailed;
    case SystemProxyOutcome::helperFailed:
        // The tool may have set part of the mode before it failed (one
        // desktop of two): that, and what an earlier start of this run left
        // set, is put back, and this start's PAC server stops with it.
        systemProxySet_ = true;
        switchOffSystemProxyWeSet();
        return kHelperFailed;
    case SystemProxyOutcome::done:
        systemProxySet_ = true;
        return nullptr;
    }
    return kHelperFailed;
}

bool ProxyManager::startEngine(std::function<void()> terminalHandler) {
    auto engine = TunnelcliHelper::shared();
    TunnelcliHelper::Observer observer{
        // The engine is released only once it is on record.
        [record = record_, path = enginePath()](const Process& process) {
            const pid_t pid = process.pid();
            return record->engineStarted(
                {{pid, ProcessIdentity::startTime(pid).value_or(0), ProcessIdentity::bootId()}, path});
        },
        [record = record_](const Process& process) { record->engineEnded(process.pid()); }};
    return engine->start(std::move(terminalHandler), std::move(observer));
}

void ProxyManager::stopProxy() {
    ThreadCheck::assertOffMainLoop("ProxyManager::stopProxy");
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
    ThreadCheck::assertOffMainLoop("ProxyManager::waitForEngineEnd");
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
    if (!earlier) return;
    // Its run still owns it: the lock file was replaced under a live holder,
    // or the record is this run's own.
    const auto& owner = earlier->owner;
    if (ProcessIdentity::isAlive(owner.pid, owner.startTime, owner.bootId)) return;
    ProxyRecovery::mend(*earlier, enginePath(), file);
}

}  // namespace quillon
