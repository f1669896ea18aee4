#pragma once

namespace quillon {
namespace link {
class LinkServer;
}

// The app process's pasteboard, dock tile, file panels and status area for
// page processes. A panel's call returns once the panel is up; its answer goes
// to the page process that asked as a panels.answer message, and a click on a
// page's status item as a statusBar.click message. What a page process had
// (its items, its open panels) goes with its connection.
void installShellServiceLinkHandlers(link::LinkServer& link);

}  // namespace quillon
