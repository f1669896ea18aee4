#pragma once

#include <memory>

namespace quillon {
namespace link {
class LinkServer;
}

// Every answer of the app's end of the link, installed in one place, in
// this order: the page's set-up and log, its script objects' windows,
// application and menus, the defaults store, the pasteboard, dock, panels and
// status area, and the dispatch object's services. The result keeps what must
// go before the link (the defaults' observer).
std::shared_ptr<void> installAppLinkHandlers(link::LinkServer& link);

}  // namespace quillon
