#pragma once

namespace quillon {
namespace link {
class LinkServer;
}

// The app process's pasteboard, dock tile, file panels and status area for
// page processes. A panel's call returns once the panel is up; its answer goes
// to the page processes as a "panels.answer" message, and a click on a page's
// status item as a "statusBar.click" message.
void installShellServiceLinkHandlers(link::LinkServer& link);

}  // namespace quillon
