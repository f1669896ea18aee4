#include "shell/window/DropGuard.h"

#include <algorithm>

namespace quillon {

void DropGuard::moved() {
    if (dropped_) reset();
}

void DropGuard::offered(const std::vector<std::string>& addresses) {
    for (const auto& address : addresses)
        if (!address.empty() && std::find(addresses_.begin(), addresses_.end(), address) == addresses_.end())
            addresses_.push_back(address);
}

void DropGuard::dropped() { dropped_ = true; }

void DropGuard::reset() {
    dropped_ = false;
    addresses_.clear();
}

bool DropGuard::startedByDrop(const std::string& url) {
    if (!dropped_ || std::find(addresses_.begin(), addresses_.end(), url) == addresses_.end()) return false;
    reset();
    return true;
}

}  // namespace quillon
