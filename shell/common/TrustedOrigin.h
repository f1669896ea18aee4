#pragma once

#include <string>

namespace quillon {

// Whether an address has the start page's origin, the only one trusted with
// native objects, page events and web-notification permission. A file start
// page trusts the file addresses of its trusted file area and nothing else of
// the file scheme: the resources folder for a start page among the resources,
// otherwise the start page's own folder. Any other start page trusts its
// scheme, host and port.
bool isTrustedOrigin(const std::string& startURL, const std::string& url, const std::string& resourcesFolder);

// Whether a frame of a shell window may be navigated to the address: any
// address but a file one, and of those only files (not folders) inside the
// trusted file area.
bool mayShowInShellWindow(const std::string& startURL, const std::string& url, const std::string& resourcesFolder);

}  // namespace quillon
