/*
 * Checks a text in two passes: a scan that accepts only RFC 3986 characters and percent escapes,
 * then GLib's g_uri_split, whose success decides the result.
 */
#include "app/page/URLText.h"

#include <cstring>

#include <glib.h>

namespace quillon {

bool isValidURLText(const std::string& text) {
    if (text.empty()) return false;
    static constexpr const char* kAllowed = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (g_ascii_isalnum(c) || (c != 0 && std::strchr(kAllowed, c))) continue;
        // A '%' needs two hex digits after it, which i += 2 skips, so "%4" or a trailing "%"
        // fails.
        if (c == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) && g_ascii_isxdigit(text[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return g_uri_split(text.c_str(), G_URI_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr);
}

}  // namespace quillon
