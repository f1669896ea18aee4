#include "app/page/DispatchHost.h"

#include <mutex>

#include "quillon/core/Logger.h"
#include "quillon/core/ProxyManager.h"
#include "shell/page/HostLink.h"

namespace quillon {
namespace {

// Why a call has no answer, in the page's log files: the app refused it
// (its work failed, and the app logged why) or the link could not carry it.
template <class T>
void logFailure(const char* method, const link::Result<T>& result) {
    Logger::error("QuillDispatch.%@ got no answer from the application (%@): %@", method,
                  result.refused() ? "refused" : "the link is down", result.error());
}

// The result of an answered call; the fallback, and the reason in the log,
// when it was refused or lost.
template <class T>
T answerOr(const char* method, const link::Result<T>& result, T fallback) {
    if (result) return *result;
    logFailure(method, result);
    return fallback;
}

// Every call waits for the app's answer.
class LinkDispatchHost : public DispatchHost {
public:
    void setPacString(const std::string& pac) override {
        answerOr("SetPacString", HostLink::call(link::DispatchSetPacString{pac}), false);
    }
    void setProxyConfig(const std::string& config, std::int64_t port) override {
        answerOr("SetProxyConfig", HostLink::call(link::DispatchSetProxyConfig{config, port}), false);
    }
    StartResult startProxy() override {
        // A start that got no answer did not start: the engine's failure text.
        const link::ProxyStart answer = answerOr("StartProxy", HostLink::call(link::DispatchStartProxy{}),
                                                 link::ProxyStart{false, ProxyManager::kEngineFailed});
        return {answer.started, answer.lastError};
    }
    void stopProxy() override { answerOr("StopProxy", HostLink::call(link::DispatchStopProxy{}), false); }
    bool isProxyRunning() override {
        return answerOr("IsProxyRunning", HostLink::call(link::DispatchIsProxyRunning{}), false);
    }
    bool openURL(const std::string& url) override {
        return answerOr("OpenUrl", HostLink::call(link::DispatchOpenURL{url}), false);
    }
    void setLaunchAtLogin(bool enabled) override {
        answerOr("SetLaunchAtLogin", HostLink::call(link::LaunchAtLoginSetEnabled{enabled}), false);
    }
    bool isLaunchAtLoginEnabled() override {
        return answerOr("IsLaunchAtLoginEnabled", HostLink::call(link::LaunchAtLoginIsEnabled{}), false);
    }
    void checkUpdate() override { answerOr("CheckUpdate", HostLink::call(link::DispatchCheckUpdate{}), false); }
    std::string deviceIdentifier() override {
        return answerOr("GetDeviceId", HostLink::call(link::DispatchDeviceIdentifier{}), std::string());
    }
};

std::mutex hostMutex;
std::shared_ptr<DispatchHost> sharedHost;

}  // namespace

DispatchHost& DispatchHost::shared() {
    std::lock_guard lock(hostMutex);
    if (!sharedHost) sharedHost = std::make_shared<LinkDispatchHost>();
    return *sharedHost;
}

void DispatchHost::setShared(std::shared_ptr<DispatchHost> host) {
    std::lock_guard lock(hostMutex);
    sharedHost = std::move(host);
}

}  // namespace quillon
