#include "platform/gtk/GioWorkspace.h"

#include <string_view>

#include <gio/gio.h>

#include "quillon/core/Logger.h"

namespace quillon {
namespace {
// A file address's query and fragment name no part of the file (GIO would
// look for a file named with them): the file itself is opened. In a file
// address a '?' or '#' within a name is escaped, so the first one left
// begins the query or the fragment.
std::string withoutQueryOfAFile(const std::string& url) {
    const char* scheme = g_uri_peek_scheme(url.c_str());
    if (!scheme || std::string_view(scheme) != "file") return url;
    return url.substr(0, url.find_first_of("?#"));
}
}  // namespace

bool GioWorkspace::openURL(const std::string& url) {
    GError* error = nullptr;
    bool launched = g_app_info_launch_default_for_uri(withoutQueryOfAFile(url).c_str(), nullptr, &error);
    if (!launched) Logger::error("Opening URL failed: %@: %@", url, error ? error->message : "no reason given");
    if (error) g_error_free(error);
    return launched;
}

}  // namespace quillon
