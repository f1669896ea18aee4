#include "app/service/DispatchService.h"

#include <memory>
#include <optional>

#include <glib.h>

#include "app/delegate/LaunchAtLoginController.h"
#include "app/service/SoftwareUpdater.h"
#include "platform/Workspace.h"
#include "quillon/core/KeychainManager.h"
#include "quillon/core/Logger.h"
#include "quillon/core/ProxyConfHelper.h"
#include "quillon/core/ProxyManager.h"
#include "quillon/core/SerialWorker.h"
#include "shell/window/ShellWebContext.h"
#include "shell/window/TessiroManager.h"
#include "shell/window/WindowController.h"

namespace quillon {

namespace {

// Answers the call with what the work returns once it has run on the proxy's
// worker, after every proxy call asked before it. A work that fails refuses
// it, its reason in the log files that the page shows next.
template <class C, class F>
void answerFromProxyWorker(link::Reply reply, F work) {
    using Result = typename C::Result;
    auto pending = std::make_shared<link::Reply>(std::move(reply));
    auto result = std::make_shared<std::optional<Result>>();
    auto failure = std::make_shared<std::string>("it did not run");
    ProxyManager::worker().post(
        [work = std::move(work), result, failure] {
            try {
                *result = work();
            } catch (const std::exception& e) {
                *failure = e.what();
            } catch (...) {
                *failure = "an unknown exception";
            }
            if (!*result) {
                Logger::error("The proxy's work for %@ failed: %@", std::string(C::kName), *failure);
                Logger::flush();
            }
        },
        [pending, result, failure] {
            if (*result) pending->answer(link::encode<Result>(**result));
            else pending->refuse("the proxy's work failed: " + *failure);
        });
}

}  // namespace

void DispatchService::install(link::LinkServer& link) {
    // Every proxy call waits for those before it: a start that follows a
    // stop finds the stopped engine ended, and the PAC text it reads is the
    // one given before it.
    link.handleLater([](const link::DispatchSetPacString& call, link::Reply reply) {
        answerFromProxyWorker<link::DispatchSetPacString>(std::move(reply), [pac = call.pac] {
            ProxyConfHelper::shared().pacContent = pac;
            return true;
        });
    });
    link.handleLater([](const link::DispatchSetProxyConfig& call, link::Reply reply) {
        answerFromProxyWorker<link::DispatchSetProxyConfig>(std::move(reply), [config = call.config, port = call.port] {
            ProxyManager::shared().setupProxyConfig(config, port);
            return true;
        });
    });
    link.handleLater([](const link::DispatchStartProxy&, link::Reply reply) {
        answerFromProxyWorker<link::DispatchStartProxy>(std::move(reply), [] {
            // A new handler at every start; it keeps nothing of the page that asked.
            bool started = false;
            try {
                started = ProxyManager::shared().startProxy(&DispatchService::proxyStopped);
            } catch (...) {
                // What the start set before it failed is switched off again;
                // the call is refused with the reason.
                try {
                    ProxyManager::shared().stopProxy();
                } catch (const std::exception& e) {
                    Logger::error("Switching off after a failed start failed too: %@", std::string(e.what()));
                }
                throw;
            }
            // The page shows the log lines of a failed start next: they are in the files first.
            if (!started) Logger::flush();
            return link::ProxyStart{started, started ? std::string() : ProxyManager::shared().lastError};
        });
    });
    link.handleLater([](const link::DispatchStopProxy&, link::Reply reply) {
        answerFromProxyWorker<link::DispatchStopProxy>(std::move(reply), [] {
            ProxyManager::shared().stopProxy();
            return true;
        });
    });
    link.handleLater([](const link::DispatchIsProxyRunning&, link::Reply reply) {
        answerFromProxyWorker<link::DispatchIsProxyRunning>(std::move(reply),
                                                            [] { return ProxyManager::shared().isRunning(); });
    });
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
    // The page shows the engine's last words when it hears of the end: they
    // are in the files first.
    Logger::flush();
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
