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

// The names of the link's calls and messages of the application.
namespace dispatchlink {
inline constexpr const char* kSetPacString = "dispatch.setPacString";
inline constexpr const char* kSetProxyConfig = "dispatch.setProxyConfig";
inline constexpr const char* kStartProxy = "dispatch.startProxy";
inline constexpr const char* kStopProxy = "dispatch.stopProxy";
inline constexpr const char* kIsProxyRunning = "dispatch.isProxyRunning";
inline constexpr const char* kOpenURL = "dispatch.openUrl";
// Answered by the launch-at-login controller's handlers of the app process.
inline constexpr const char* kSetLaunchAtLogin = "launchAtLogin.setEnabled";
inline constexpr const char* kIsLaunchAtLoginEnabled = "launchAtLogin.isEnabled";
inline constexpr const char* kCheckUpdate = "dispatch.checkUpdate";
inline constexpr const char* kDeviceIdentifier = "dispatch.deviceIdentifier";
// App to page: {"controller": id, "script": text}, evaluated in that
// controller's current script context.
inline constexpr const char* kEvaluateInMainWindow = "dispatch.evaluateInMainWindow";
}  // namespace dispatchlink

}  // namespace quillon
