/*
 * Gathers the window, app and menu link handlers into one installer, and posts objects.event
 * messages over the shared context's link.
 */
#include "shell/window/ObjectHost.h"

#include "shell/window/ShellWebContext.h"

namespace quillon {

void installWindowHandlers(link::LinkServer& link);
void installAppHandlers(link::LinkServer& link);
void installMenuHandlers(link::LinkServer& link);

void installScriptObjectHandlers(link::LinkServer& link) {
    installWindowHandlers(link);
    installAppHandlers(link);
    installMenuHandlers(link);
}

void postObjectEvent(const nlohmann::json& message) {
    ShellWebContext::shared().link().post("objects.event", message);
}

}  // namespace quillon
