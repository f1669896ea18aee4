#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quillon {

// What QuillDispatch asks of the app process: the proxy, the workspace,
// launch at login, the updater and the device identifier. The page process
// reaches them over the link (LinkDispatchHost); tests put a fake in.
class DispatchHost {
public:
    struct StartResult {
        bool started = false;
        std::string lastError;  // the proxy manager's text when not started
    };

    virtual ~DispatchHost() = default;

    virtual void setPacString(const std::string& pac) = 0;
    virtual void setProxyConfig(const std::string& config, std::int64_t port) = 0;
    // The app hands the proxy manager its own handler of unrequested ends,
    // which reaches the main window as "QuillBridge.ProxyStopped()".
    virtual StartResult startProxy() = 0;
    virtual void stopProxy() = 0;
    virtual bool isProxyRunning() = 0;
    virtual bool openURL(const std::string& url) = 0;
    virtual void setLaunchAtLogin(bool enabled) = 0;
    virtual bool isLaunchAtLoginEnabled() = 0;
    virtual void checkUpdate() = 0;
    virtual std::string deviceIdentifier() = 0;

    // The link's host unless one was set.
    static DispatchHost& shared();
    static void setShared(std::shared_ptr<DispatchHost> host);
};

}  // namespace quillon
