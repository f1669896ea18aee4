/*
 * Installs every app handler on one link server in a fixed order. Only the defaults handlers'
 * result is handed back, and the caller must keep it alive.
 */
#include "app/service/AppLinkHandlers.h"

#include "app/service/DispatchService.h"
#include "platform/link/Link.h"
#include "shell/window/DefaultsLinkHandlers.h"
#include "shell/window/ObjectHost.h"
#include "shell/window/ShellServiceLinkHandlers.h"
#include "shell/window/WebViewDelegate.h"

namespace quillon {

std::shared_ptr<void> installAppLinkHandlers(link::LinkServer& link) {
    WebViewDelegate::installLinkHandlers(link);
    installWindowHandlers(link);
    installAppHandlers(link);
    installMenuHandlers(link);
    auto defaults = installDefaultsLinkHandlers(link);
    installShellServiceLinkHandlers(link);
    DispatchService::install(link);
    return defaults;
}

}  // namespace quillon
