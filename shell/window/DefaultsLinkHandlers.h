#pragma once

#include <memory>

namespace quillon {
namespace link {
class LinkServer;
}

// The app process's defaults store for page processes: reads, writes and
// removals over the link, and a "defaults.changed" message to every page
// process on each change of the store, whoever made it.
// The change messages stop when the returned handle goes (before the link).
std::shared_ptr<void> installDefaultsLinkHandlers(link::LinkServer& link);

}  // namespace quillon
