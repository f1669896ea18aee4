#pragma once

namespace quillon {
namespace link {
class LinkServer;
}

// The app process's pasteboard, dock tile and file panels for page
// processes. A panel's call returns once the panel is up; its answer goes to
// the page processes as a "panels.answer" message.
void installShellServiceLinkHandlers(link::LinkServer& link);

}  // namespace quillon
