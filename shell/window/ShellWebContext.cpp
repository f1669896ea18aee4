/*
 * Builds the one WebKit web context shared by every shell web view: local storage and cookies
 * under the application directory, a document-viewer cache model, downloads refused, and a link
 * server whose handlers are installed before it listens. Each new page process receives, as
 * web-extension init data, the link's address, a fresh token, the start URL and the bundle paths.
 * Notification permission is granted up front only to the start URL's origin. setLinkHandlers must
 * come before the first shared(), since the constructor reads the installer once.
 */
#include "shell/window/ShellWebContext.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"
#include "shell/common/TrustedOrigin.h"
#include "shell/window/NavigationGuard.h"

namespace quillon {

namespace {
// Set only at the end of the constructor, so closeLink does nothing when the context was never
// made and never makes one.
ShellWebContext* sharedContext = nullptr;

ShellWebContext::LinkHandlers& linkHandlers() {
    static ShellWebContext::LinkHandlers installer;
    return installer;
}

// Cookies outlive the program in the application's folder, readable by the
// user alone (the database's journal takes the file's mode).
void keepCookies(WebKitCookieManager* cookies) {
    const std::string folder = PathHelper::shared().applicationDirectory();
    const std::string file = folder + "/Cookies.sqlite";
    g_mkdir_with_parents(folder.c_str(), 0700);
    // O_CREAT makes the file with mode 0600 before WebKit opens it, O_NOFOLLOW refuses a symbolic
    // link in its place, and fchmod narrows an existing file with a wider mode.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) Logger::error("Cookie storage %@ not usable: %@", file, g_strerror(errno));
    if (fd >= 0) ::close(fd);
    // A failure above is only logged; the storage path is set regardless.
    webkit_cookie_manager_set_persistent_storage(cookies, file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}
}  // namespace

ShellWebContext& ShellWebContext::shared() {
    static ShellWebContext* instance = new ShellWebContext();  // lives as long as the process
    return *instance;
}

void ShellWebContext::setLinkHandlers(LinkHandlers installer) { linkHandlers() = std::move(installer); }

void ShellWebContext::closeLink() {
    if (sharedContext) sharedContext->link_.stop();
}

ShellWebContext::ShellWebContext() {
    const std::string storage =
        (std::filesystem::path(PathHelper::shared().applicationDirectory()) / "LocalStorage").string();
    WebKitWebsiteDataManager* data =
        WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "local-storage-directory",
                                                 storage.c_str(), nullptr));
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // Drops the reference from g_object_new once the context has been made with the manager.
    g_object_unref(data);
    // The application's own interface, not a browser: no back/forward cache
    // and small memory caches.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(context_),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
    keepCookies(webkit_web_context_get_cookie_manager(context_));
    NavigationGuard::refuseDownloads(context_);
    g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(onInitializeWebExtensions), this);
    g_signal_connect(context_, "initialize-notification-permissions",
                     G_CALLBACK(onInitializeNotificationPermissions), this);
    // Handlers go in before start, so no connection reaches a link without them; the installer's
    // result lives in handlersKept_.
    if (linkHandlers()) handlersKept_ = linkHandlers()(link_);
    sharedContext = this;
    link_.start(PathHelper::shared().bundleIdentifier().empty() ? "quillon" : PathHelper::shared().bundleIdentifier());
}

bool ShellWebContext::isTrustedURL(const std::string& url) const {
    return isTrustedOrigin(startURL_, url, Bundle::main()->resourcesPath().string());
}

void ShellWebContext::onInitializeWebExtensions(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<ShellWebContext*>(data);
    const auto bundle = Bundle::main();
    const std::string folder = (bundle->bundlePath() / "lib" / "page-extensions").string();
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    // Each page process gets a secret of its own, good for one connection:
    // only the page processes that this program starts reach the link.
    const nlohmann::json init = {
        {"link", self->link_.address()},
        {"linkToken", self->link_.issueToken()},
        {"startURL", self->startURL_},
        {"resources", bundle->resourcesPath().string()},
        {"bundle", bundle->bundlePath().string()},
    };
    // The whole object travels as one JSON string in a GVariant for the page extension to parse.
    webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                   g_variant_new_string(init.dump().c_str()));
}

void ShellWebContext::onInitializeNotificationPermissions(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<ShellWebContext*>(data);
    // Without a start URL the initialization call is skipped and no origin is pre-authorised.
    if (self->startURL_.empty()) return;
    // Only the start page's origin may post without asking; every other origin
    // is refused when it asks (WebViewDelegate).
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(self->startURL_.c_str());
    GList* allowed = g_list_append(nullptr, origin);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    // The list and origin are released once the call returns; the list held no reference of its
    // own.
    g_list_free(allowed);
    webkit_security_origin_unref(origin);
}

}  // namespace quillon
