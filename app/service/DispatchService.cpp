#include "app/service/DispatchService.h"

#include <memory>

#include <glib.h>

#include "app/delegate/LaunchAtLoginController.h"
#include "app/page/DispatchHost.h"
#include "app/service/SoftwareUpdater.h"
#include "platform/Workspace.h"
#include "platform/link/Arguments.h"
#include "quillon/core/KeychainManager.h"
#include "quillon/core/Logger.h"
#include "quillon/core/ProxyConfHelper.h"
#include "quillon/core/ProxyManager.h"
#include "shell/window/ShellWebContext.h"
#include "shell/window/TessiroManager.h"
#include "shell/window/WindowController.h"


namespace quillon {

void DispatchService::install(link::LinkServer& link) {
    using json = nlohmann::json;
    link.handle(dispatchlink::kSetPacString, [](const json& arguments) -> json {
        ProxyConfHelper::shared().pacContent = link::Arguments(arguments).required<std::string>("pac");
        return true;
    });
    link.handle(dispatchlink::kSetProxyConfig, [](const json& arguments) -> json {
        const link::Arguments checked(arguments);
        const auto config = checked.required<std::string>("config");
        ProxyManager::shared().setupProxyConfig(config, checked.required<std::int64_t>("port"));
        return true;
    });
    link.handle(dispatchlink::kStartProxy, [](const json&) -> json {
        // A new handler at every start; it keeps nothing of the page that asked.
        const bool started = ProxyManager::shared().startProxy(&DispatchService::proxyStopped);
        // The page shows the log lines of a failed start next: they are in the files first.
        if (!started) Logger::flush();
        return {{"started", started}, {"lastError", started ? std::string() : ProxyManager::shared().lastError}};
    });
    link.handle(dispatchlink::kStopProxy, [](const json&) -> json {
        ProxyManager::shared().stopProxy();
        return true;
    });
    link.handle(dispatchlink::kIsProxyRunning, [](const json&) -> json { return ProxyManager::shared().isRunning(); });
    link.handle(dispatchlink::kOpenURL, [](const json& arguments) -> json {
        return Workspace::shared().openURL(link::Arguments(arguments).required<std::string>("url"));
    });
    link.handle(dispatchlink::kCheckUpdate, [](const json&) -> json {
        SoftwareUpdater::checkShared();
        return true;
    });
    // Answered when the keyring has answered, which may wait on its prompt.
    link.handleLater(dispatchlink::kDeviceIdentifier, [](const json&, link::Reply reply) {
        auto pending = std::make_shared<link::Reply>(std::move(reply));
        KeychainManager::shared().deviceIdentifier([pending](const std::string& identifier) { pending->answer(identifier); });
    });
    link.handle(dispatchlink::kSetLaunchAtLogin, [](const json& arguments) -> json {
        LaunchAtLoginController::shared().setEnabled(link::Arguments(arguments).required<bool>("enabled"));
        return true;
    });
    link.handle(dispatchlink::kIsLaunchAtLoginEnabled, [](const json&) -> json {
        return LaunchAtLoginController::shared().isEnabled();
    });
}

void DispatchService::proxyStopped() {
    g_idle_add(
        [](gpointer) -> gboolean {
            auto controller = TessiroManager::shared().windowController();
            if (controller)
                ShellWebContext::shared().link().post(
                    dispatchlink::kEvaluateInMainWindow,
                    {{"controller", controller->identifier()}, {"script", "QuillBridge.ProxyStopped()"}});
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

namespace {
const bool installed = [] {
    ShellWebContext::addLinkHandlers(&DispatchService::install);
    return true;
}();
}  // namespace

}  // namespace quillon
