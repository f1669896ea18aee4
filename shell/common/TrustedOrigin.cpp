#include "shell/common/TrustedOrigin.h"

#include <filesystem>

#include <glib.h>

namespace quillon {
namespace {
std::string lower(const char* text) {
    if (!text) return {};
    gchar* folded = g_ascii_strdown(text, -1);
    std::string result = folded;
    g_free(folded);
    return result;
}

struct Origin {
    std::string scheme, host, path;
    int port = -1;
    bool valid = false;
};

Origin originOf(const std::string& text) {
    Origin origin;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_PATH, nullptr);
    if (!uri) return origin;
    origin.valid = true;
    origin.scheme = lower(g_uri_get_scheme(uri));
    origin.host = lower(g_uri_get_host(uri));
    origin.port = g_uri_get_port(uri);
    if (origin.port == -1) origin.port = origin.scheme == "https" ? 443 : origin.scheme == "http" ? 80 : -1;
    if (gchar* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr)) {
        origin.path = path;
        g_free(path);
    }
    g_uri_unref(uri);
    return origin;
}

bool insideFolder(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    if (folder.empty()) return false;
    const fs::path file = fs::path(path).lexically_normal();
    const fs::path base = fs::path(folder).lexically_normal();
    auto rel = file.lexically_relative(base);
    return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}
}  // namespace

bool isTrustedOrigin(const std::string& startURL, const std::string& url, const std::string& resourcesFolder) {
    const Origin start = originOf(startURL);
    const Origin other = originOf(url);
    if (!start.valid || !other.valid || start.scheme != other.scheme) return false;
    if (start.scheme == "file") return other.host.empty() && insideFolder(other.path, resourcesFolder);
    if (start.scheme != "http" && start.scheme != "https") return false;
    return !start.host.empty() && start.host == other.host && start.port == other.port;
}

}  // namespace quillon
