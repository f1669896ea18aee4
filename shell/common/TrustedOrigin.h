#pragma once

#include <string>

namespace quillon {

// Whether an address has the start page's origin, the only one trusted with
// native objects and web-notification permission. A start page among the
// resources trusts file addresses inside the resources folder and nothing else
// of the file scheme; any other start page trusts its scheme, host and port.
bool isTrustedOrigin(const std::string& startURL, const std::string& url, const std::string& resourcesFolder);

}  // namespace quillon
