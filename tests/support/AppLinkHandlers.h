#pragma once

#include <memory>

#include "app/service/DispatchService.h"
#include "platform/link/Link.h"
#include "shell/window/DefaultsLinkHandlers.h"
#include "shell/window/ObjectHost.h"
#include "shell/window/ShellServiceLinkHandlers.h"
#include "shell/window/WebViewDelegate.h"

namespace quillon::test {

// Every answer of the app's end of the link, as the shell and the
// application install them, on a server that need not listen. The result
// keeps the defaults' observer until it goes.
inline std::shared_ptr<void> installAppLinkHandlers(link::LinkServer& server) {
    WebViewDelegate::installLinkHandlers(server);
    installScriptObjectHandlers(server);
    auto defaults = installDefaultsLinkHandlers(server);
    installShellServiceLinkHandlers(server);
    DispatchService::install(server);
    return defaults;
}

}  // namespace quillon::test
