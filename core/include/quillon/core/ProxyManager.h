#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillon {

class ProxyStateRecord;

// The application's face for everything about the proxy: installs the outside
// parts, hands the engine its configuration, switches the system proxy and
// starts the engine, tells whether it all runs, and stops it. Called on the
// main thread. Failures are reported through the result and `lastError` only.
class ProxyManager {
public:
    // Failure texts, the only values of lastError besides "".
    static constexpr const char* kAlreadyRunning = "服务已经启动";
    static constexpr const char* kPacServerFailed = "代理配置服务启动失败";
    static constexpr const char* kHelperFailed = "设置系统代理失败";
    static constexpr const char* kEngineFailed = "启动代理服务失败";

    static ProxyManager& shared();
    // A fresh manager; it reaches the helper tool and the engine through their
    // shared instances, as the shared manager does. What it sets and starts
    // is recorded in the application folder's proxy-state.json.
    ProxyManager();
    ~ProxyManager();
    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

    // The failure text of the last call; "" when it did not fail.
    std::string lastError;

    // Mends what an earlier run that ended without switching off left behind
    // (system proxy, engine), then installs the helper tool and the engine
    // where they are missing.
    void initialize();
    // Keeps the port and writes the engine's configuration file; a start
    // fails while the last write has failed.
    void setupProxyConfig(std::string_view config, std::int64_t port);
    // Switches the system proxy on (automatic when ProxyConfHelper's pacContent
    // is set, global otherwise), then starts the engine. The terminal handler
    // is called on a background thread for every end of the engine that
    // stopProxy() did not ask for.
    bool startProxy(std::function<void()> terminalHandler);
    // The engine runs, and in the automatic mode the PAC server too.
    bool isRunning();
    // Stops the engine, switches the system proxy off and stops the PAC server.
    void stopProxy();
    // Waits for the end of a stopped engine, SIGKILL included; true when no
    // engine is left. For the application's termination.
    bool waitForEngineEnd();

private:
    // Waits for the end of an engine whose stop is under way, and stops and
    // waits for one that still runs outside the mode; false when one is left.
    bool clearTheWayForAnEngine();
    // Switches off what the record of an earlier run that is no longer
    // alive names, and ends its engine when that process is still the engine.
    void recoverEarlierRun();
    // Runs the helper's "off" mode and stops the PAC server, when this
    // process set the system proxy and has not switched it off since.
    void switchOffSystemProxyWeSet();

    std::int64_t port_ = 0;
    bool systemProxySet_ = false;
    bool configWritten_ = true;
    std::shared_ptr<ProxyStateRecord> record_;
};

}  // namespace quillon
