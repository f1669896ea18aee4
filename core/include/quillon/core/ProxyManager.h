#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillon {

class ProxyGuard;
class ProxyLock;
class ProxyStateRecord;
class SerialWorker;

// The application's face for everything about the proxy: installs the outside
// parts, hands the engine its configuration, switches the system proxy and
// starts the engine, tells whether it all runs, and stops it. Its calls wait
// for the helper tool, the disk and engines' ends, so the application makes
// them on worker() only, one at a time and in the order asked, never on its
// main loop (checked). Failures are reported through the result and
// `lastError` only.
class ProxyManager {
public:
    // The thread of the shared manager's calls, and of the PAC text's and
    // ProxyConfHelper's with them. Made on first use, on the main thread.
    static SerialWorker& worker();

    // Failure texts, the only values of lastError besides "".
    static constexpr const char* kAlreadyRunning = "服务已经启动";
    static constexpr const char* kPacServerFailed = "代理配置服务启动失败";
    static constexpr const char* kHelperFailed = "设置系统代理失败";
    static constexpr const char* kEngineFailed = "启动代理服务失败";

    static ProxyManager& shared();
    // A fresh manager; it reaches the helper tool and the engine through their
    // shared instances, as the shared manager does. What it sets and starts
    // is recorded in the application folder's proxy-state.json before it is
    // set or runs; from its first start on it holds the proxy lock (one
    // instance per user manages the proxy) and has a guard that switches off
    // and ends what it leaves when it ends in any way.
    ProxyManager();
    ~ProxyManager();
    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

    // The failure text of the last call; "" when it did not fail.
    std::string lastError;

    // Mends what an earlier run that ended without switching off left behind
    // (system proxy, engine) unless another instance manages the proxy, then
    // installs the helper tool and the engine where they are missing.
    void initialize();
    // Keeps the port and writes the engine's configuration file; a start
    // fails while the last write has failed.
    void setupProxyConfig(std::string_view config, std::int64_t port);
    // Switches the system proxy on (automatic when ProxyConfHelper's pacContent
    // is set, global otherwise), then starts the engine. Nothing is set when
    // the start cannot work: no port or configuration given in this run, the
    // engine or the helper tool missing, or another instance managing the
    // proxy (each logged). The terminal handler is called on a background
    // thread for every end of the engine that stopProxy() did not ask for.
    bool startProxy(std::function<void()> terminalHandler);
    // The engine runs, and in the automatic mode the PAC server too.
    bool isRunning();
    // Stops the engine, switches the system proxy off and stops the PAC server.
    void stopProxy();
    // Waits for the end of a stopped engine, SIGKILL included; true when no
    // engine is left. For the application's termination.
    bool waitForEngineEnd();

    // The guard's process id; -1 before the first start (tests).
    int guardPid() const;

private:
    // The steps of a start, each its own so that it can run elsewhere.
    // Waits for the end of an engine whose stop is under way, and stops and
    // waits for one that still runs outside the mode; false when one is left.
    bool clearTheWayForAnEngine();
    // The failure text when a start cannot work (logged), else null.
    const char* checkStartable() const;
    // Takes the proxy lock (mending what a dead holder left) and starts the
    // guard; the failure text, else null.
    const char* claimTheProxy();
    // Puts the mode on record, then runs the helper tool.
    const char* setSystemProxy();
    // Starts the engine, held at its gate until it is on record.
    bool startEngine(std::function<void()> terminalHandler);

    // Switches off what the record of an earlier run that is no longer
    // alive names, and ends its engine when that process is still the
    // engine. With the proxy lock held.
    void recoverEarlierRun();
    // Runs the helper's "off" mode and stops the PAC server, when this
    // process set the system proxy and has not switched it off since.
    void switchOffSystemProxyWeSet();
    std::string enginePath() const;

    std::int64_t port_ = 0;
    bool portGiven_ = false;
    bool systemProxySet_ = false;
    bool configWritten_ = false;
    std::shared_ptr<ProxyStateRecord> record_;
    std::unique_ptr<ProxyLock> lock_;
    std::unique_ptr<ProxyGuard> guard_;
};

}  // namespace quillon
