#pragma once

namespace quillon {
namespace link {
class LinkClient;
}

// Installs the page process's pasteboard, dock tile, file panels and status
// area: each a stand-in that asks the app process's service over the link.
// The panels' answers and the status items' clicks come back as messages, on
// the main thread.
void installLinkShellServices(link::LinkClient& link);

}  // namespace quillon
