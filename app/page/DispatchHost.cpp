#include "app/page/DispatchHost.h"

#include <mutex>

#include "shell/page/HostLink.h"

#include "platform/link/Arguments.h"
namespace quillon {
namespace {

// Every call waits for the app's answer; a link that is down answers null,
// which reads as the empty result.
class LinkDispatchHost : public DispatchHost {
public:
    void setPacString(const std::string& pac) override { call(dispatchlink::kSetPacString, {{"pac", pac}}); }
    void setProxyConfig(const std::string& config, std::int64_t port) override {
        call(dispatchlink::kSetProxyConfig, {{"config", config}, {"port", port}});
    }
    StartResult startProxy() override {
        const nlohmann::json reply = call(dispatchlink::kStartProxy);
        StartResult result;
        const link::Arguments answer(reply);
        result.started = answer.find<bool>("started").value_or(false);
        result.lastError = answer.find<std::string>("lastError").value_or("");
        return result;
    }
    void stopProxy() override { call(dispatchlink::kStopProxy); }
    bool isProxyRunning() override { return flag(call(dispatchlink::kIsProxyRunning)); }
    bool openURL(const std::string& url) override { return flag(call(dispatchlink::kOpenURL, {{"url", url}})); }
    void setLaunchAtLogin(bool enabled) override { call(dispatchlink::kSetLaunchAtLogin, {{"enabled", enabled}}); }
    bool isLaunchAtLoginEnabled() override { return flag(call(dispatchlink::kIsLaunchAtLoginEnabled)); }
    void checkUpdate() override { call(dispatchlink::kCheckUpdate); }
    std::string deviceIdentifier() override {
        const nlohmann::json reply = call(dispatchlink::kDeviceIdentifier);
        return reply.is_string() ? reply.get<std::string>() : std::string();
    }

private:
    static nlohmann::json call(const char* name, const nlohmann::json& arguments = nlohmann::json::object()) {
        return HostLink::call(name, arguments);
    }
    static bool flag(const nlohmann::json& reply) { return reply.is_boolean() && reply.get<bool>(); }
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
