/*
 * Sorts the URIs of a drag into local file paths, each with the file address written for it, and
 * refused entries. It also remembers the addresses handed to the engine so that the one navigation
 * a drop starts can be recognised. A match clears that memory, so it is accepted only once, and
 * the next drag after a drop does the same.
 */
#include "shell/window/DropGuard.h"

#include <algorithm>

#include <glib.h>

namespace quillon {

DropGuard::Files DropGuard::filesOf(const std::vector<std::string>& uris) {
    Files files;
    for (const auto& uri : uris) {
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
        // A file of another host is none of this machine's.
        const bool local = path && (!host || g_ascii_strcasecmp(host, "localhost") == 0);
        // The path is written back as an address rather than reusing the dropped spelling; if that
        // fails, the entry is refused.
        gchar* address = local ? g_filename_to_uri(path, nullptr, nullptr) : nullptr;
        if (address) {
            files.paths.push_back(path);
            files.addresses.push_back(address);
        } else {
            files.refused.push_back(uri);
        }
        g_free(address);
        g_free(path);
        g_free(host);
    }
    return files;
}

void DropGuard::moved() {
    // Before a drop the handed-over addresses are kept; only the first move after a drop clears
    // them.
    if (dropped_) reset();
}

void DropGuard::handedOver(const std::vector<std::string>& addresses) {
    // Empty and duplicate addresses are skipped, so repeated hand-overs leave one entry each.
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
    // Resetting on a match means a second navigation to the same file is refused.
    if (!dropped_ || std::find(addresses_.begin(), addresses_.end(), url) == addresses_.end()) return false;
    reset();
    return true;
}

}  // namespace quillon
