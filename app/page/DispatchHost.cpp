#include "app/page/DispatchHost.h"

#include <mutex>

#include "shell/page/HostLink.h"

namespace quillon {
namespace {

// Every call waits for the app's answer; a refused call, or one that the
// link could not carry, reads as the empty result.
class LinkDispatchHost : public DispatchHost {
public:
    void setPacString(const std::string& pac) override { HostLink::call(link::DispatchSetPacString{pac}); }
    void setProxyConfig(const std::string& config, std::int64_t port) override {
        HostLink::call(link::DispatchSetProxyConfig{config, port});
    }
    StartResult startProxy() override {
        const link::ProxyStart answer = HostLink::call(link::DispatchStartProxy{}).value_or({});
        return {answer.started, answer.lastError};
    }
    void stopProxy() override { HostLink::call(link::DispatchStopProxy{}); }
    bool isProxyRunning() override { return HostLink::call(link::DispatchIsProxyRunning{}).value_or(false); }
    bool openURL(const std::string& url) override { return HostLink::call(link::DispatchOpenURL{url}).value_or(false); }
    void setLaunchAtLogin(bool enabled) override { HostLink::call(link::LaunchAtLoginSetEnabled{enabled}); }
    bool isLaunchAtLoginEnabled() override { return HostLink::call(link::LaunchAtLoginIsEnabled{}).value_or(false); }
    void checkUpdate() override { HostLink::call(link::DispatchCheckUpdate{}); }
    std::string deviceIdentifier() override { return HostLink::call(link::DispatchDeviceIdentifier{}).value_or(""); }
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
