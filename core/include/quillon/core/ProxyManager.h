#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillon {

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
    // shared instances, as the shared manager does.
    ProxyManager() = default;
    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

    // The failure text of the last call; "" when it did not fail.
    std::string lastError;

    // Installs the helper tool, then the engine, where they are missing.
    void initialize();
    // Keeps the port and writes the engine's configuration file.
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

private:
    // Asks an engine of this process that still runs to end, and waits a
    // little for its end to be handled.
    void stopEngineOutsideTheMode();
    // Runs the helper's "off" mode and stops the PAC server, when this
    // process set the system proxy and has not switched it off since.
    void switchOffSystemProxyWeSet();

    std::int64_t port_ = 0;
    bool systemProxySet_ = false;
};

}  // namespace quillon
