/*
 * Decides which addresses and frame documents share the start page's origin, using GLib's URI
 * parser. originOf reduces an address to a lowercase scheme and host, a port with the http/https
 * default filled in, and an unescaped path. isTrustedOrigin compares two such origins, except that
 * file addresses are checked lexically against the folder trustedFileArea picks. trustedOriginText
 * serialises the start page's origin so that isTrustedDocument can match a document's reported
 * origin, and mayShowInShellWindow reuses isTrustedOrigin for file navigation.
 */
#include "shell/common/TrustedOrigin.h"

#include <filesystem>
#include <string_view>

#include <glib.h>

namespace quillon {
namespace {
std::string lower(const char* text) {
    // A missing scheme or host, such as the host of a plain file URI, becomes an empty string,
    // which later code reads as "no host".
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
    // The path is kept escaped here and unescaped once below; a text GLib cannot parse leaves
    // valid false, so every caller refuses it.
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_PATH, nullptr);
    if (!uri) return origin;
    origin.valid = true;
    origin.scheme = lower(g_uri_get_scheme(uri));
    origin.host = lower(g_uri_get_host(uri));
    origin.port = g_uri_get_port(uri);
    if (origin.port == -1) origin.port = origin.scheme == "https" ? 443 : origin.scheme == "http" ? 80 : -1;
    // When unescaping gives no result, the path stays empty.
    if (gchar* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr)) {
        origin.path = path;
        g_free(path);
    }
    g_uri_unref(uri);
    return origin;
}

// Purely lexical, with no look at the disk: both paths are normalised and the path from folder to
// file is taken. For folder "/r", the file "/r/a/../b.html" gives "b.html" (inside), "/r/../x"
// gives "../x" (outside), and "/r" itself gives ".", which counts as inside.
bool insideFolder(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    // An empty folder, as trustedFileArea returns for a start page with a host, has nothing inside
    // it.
    if (folder.empty()) return false;
    const fs::path file = fs::path(path).lexically_normal();
    const fs::path base = fs::path(folder).lexically_normal();
    auto rel = file.lexically_relative(base);
    return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

// The resources folder for a start page among the resources, otherwise the
// start page's own folder.
std::string trustedFileArea(const Origin& start, const std::string& resourcesFolder) {
    if (!start.host.empty()) return {};
    if (insideFolder(start.path, resourcesFolder)) return resourcesFolder;
    // For example, the start page "/home/u/site/index.html" yields "/home/u/site".
    return std::filesystem::path(start.path).lexically_normal().parent_path().string();
}
}  // namespace

bool isTrustedOrigin(const std::string& startURL, const std::string& url, const std::string& resourcesFolder) {
    const Origin start = originOf(startURL);
    const Origin other = originOf(url);
    // Differing schemes never share an origin, so an http start page never trusts a file address.
    if (!start.valid || !other.valid || start.scheme != other.scheme) return false;
    if (start.scheme == "file") return other.host.empty() && insideFolder(other.path, trustedFileArea(start, resourcesFolder));
    if (start.scheme != "http" && start.scheme != "https") return false;
    return !start.host.empty() && start.host == other.host && start.port == other.port;
}

std::string trustedOriginText(const std::string& startURL) {
    const Origin start = originOf(startURL);
    if (!start.valid) return {};
    if (start.scheme == "file") return start.host.empty() ? "file://" : std::string();
    if ((start.scheme != "http" && start.scheme != "https") || start.host.empty()) return {};
    const bool defaultPort = start.port == (start.scheme == "https" ? 443 : 80);
    // An IPv6 host is written in brackets.
    const std::string host = start.host.find(':') != std::string::npos ? "[" + start.host + "]" : start.host;
    return start.scheme + "://" + host + (defaultPort ? "" : ":" + std::to_string(start.port));
}

bool isTrustedDocument(const std::string& startURL, const FrameDocument& document,
                       const std::string& resourcesFolder) {
    const std::string expected = trustedOriginText(startURL);
    // An empty expected origin means no document can be trusted.
    if (expected.empty() || document.origin != expected) return false;
    const char* scheme = g_uri_peek_scheme(document.url.c_str());
    const std::string_view own = scheme ? scheme : "";
    if (own == "http" || own == "https" || own == "file")
        return isTrustedOrigin(startURL, document.url, resourcesFolder);
    // A document without an address of its own can only inherit trust, and only from a trusted
    // parent of the same origin.
    return document.hasParent && document.parentTrusted && document.parentOrigin == document.origin;
}

bool mayShowInShellWindow(const std::string& startURL, const std::string& url, const std::string& resourcesFolder) {
    const char* scheme = g_uri_peek_scheme(url.c_str());
    // Non-file addresses, and texts with no scheme, are allowed without any origin check.
    if (!scheme || std::string_view(scheme) != "file") return true;
    if (!isTrustedOrigin(startURL, url, resourcesFolder)) return false;
    const Origin target = originOf(url);
    // A folder would show the listing of its files.
    std::error_code error;
    // The error_code overload keeps is_directory from throwing; a path that does not exist is not
    // a directory, so it passes this check.
    return !target.path.ends_with('/') && !std::filesystem::is_directory(target.path, error);
}

}  // namespace quillon
