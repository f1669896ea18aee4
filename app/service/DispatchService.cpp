#include "app/service/DispatchService.h"

#include <memory>

#include <glib.h>

#include "app/delegate/LaunchAtLoginController.h"
#include "app/service/SoftwareUpdater.h"
#include "platform/Workspace.h"
#include "quillon/core/KeychainManager.h"
#include "quillon/core/Logger.h"
#include "quillon/core/ProxyConfHelper.h"
#include "quillon/core/ProxyManager.h"
#include "shell/window/ShellWebContext.h"
#include "shell/window/TessiroManager.h"
#include "shell/window/WindowController.h"

namespace quillon {

void DispatchService::install(link::LinkServer& link) {
    link.handle([](const link::DispatchSetPacString& call, link::Peer) {
        ProxyConfHelper::shared().pacContent = call.pac;
        return true;
    });
    link.handle([](const link::DispatchSetProxyConfig& call, link::Peer) {
        ProxyManager::shared().setupProxyConfig(call.config, call.port);
        return true;
    });
    link.handle([](const link::DispatchStartProxy&, link::Peer) {
        // A new handler at every start; it keeps nothing of the page that asked.
        const bool started = ProxyManager::shared().startProxy(&DispatchService::proxyStopped);
        // The page shows the log lines of a failed start next: they are in the files first.
        if (!started) Logger::flush();
        return link::ProxyStart{started, started ? std::string() : ProxyManager::shared().lastError};
    });
    link.handle([](const link::DispatchStopProxy&, link::Peer) {
        ProxyManager::shared().stopProxy();
        return true;
    });
    link.handle([](const link::DispatchIsProxyRunning&, link::Peer) { return ProxyManager::shared().isRunning(); });
    link.handle([](const link::DispatchOpenURL& call, link::Peer) { return Workspace::shared().openURL(call.url); });
    link.handle([](const link::DispatchCheckUpdate&, link::Peer) {
        SoftwareUpdater::checkShared();
        return true;
    });
    // Answered when the keyring has answered, which may wait on its prompt.
    link.handleLater([](const link::DispatchDeviceIdentifier&, link::Reply reply) {
        auto pending = std::make_shared<link::Reply>(std::move(reply));
        KeychainManager::shared().deviceIdentifier([pending](const std::string& identifier) { pending->answer(identifier); });
    });
    link.handle([](const link::LaunchAtLoginSetEnabled& call, link::Peer) {
        LaunchAtLoginController::shared().setEnabled(call.enabled);
        return true;
    });
    link.handle([](const link::LaunchAtLoginIsEnabled&, link::Peer) { return LaunchAtLoginController::shared().isEnabled(); });
}

void DispatchService::proxyStopped() {
    g_idle_add(
        [](gpointer) -> gboolean {
            auto controller = TessiroManager::shared().windowController();
            if (controller)
                ShellWebContext::shared().link().post(
                    link::EvaluateInMainWindow{controller->identifier(), "QuillBridge.ProxyStopped()"});
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace quillon
