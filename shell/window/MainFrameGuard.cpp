#include "shell/window/MainFrameGuard.h"

#include <algorithm>

#include "quillon/core/Logger.h"

namespace quillon {
namespace {
// The addresses asked for that are still to come: a page that asks and
// never goes keeps only its latest few.
constexpr std::size_t kMostAsked = 8;

// A fragment names a place in the document, not another document.
std::string withoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }
}  // namespace

void MainFrameGuard::asked(const std::string& url) {
    if (asked_.size() == kMostAsked) asked_.erase(asked_.begin());
    asked_.push_back(withoutFragment(url));
}

bool MainFrameGuard::mayShow(const std::string& url, bool interface) {
    auto it = std::find(asked_.begin(), asked_.end(), withoutFragment(url));
    const bool wasAsked = it != asked_.end();
    if (wasAsked) asked_.erase(it);
    if (interface || !showsInterface_ || wasAsked) return true;
    Logger::warning("Navigation away from the interface refused: %@", url);
    return false;
}

}  // namespace quillon
