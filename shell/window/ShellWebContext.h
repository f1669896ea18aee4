#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/link/Link.h"

namespace quillon {

// The web context that every shell web view shares: the local-storage folder,
// cookies, the page extension with the link's address, and the origin that
// alone gets native objects and web-notification permission.
class ShellWebContext {
public:
    static ShellWebContext& shared();

    WebKitWebContext* context() const { return context_; }
    link::LinkServer& link() { return link_; }
    // What installs every handler of the link's calls, set once by the
    // program before the shell starts: the context installs them when it is
    // made, before its link listens. What the installer returns is kept until
    // the link closes. A context made without one answers no call.
    using LinkHandlers = std::function<std::shared_ptr<void>(link::LinkServer&)>;
    static void setLinkHandlers(LinkHandlers installer);
    // At the program's end: the link's socket goes (nothing when the context
    // was never made).
    static void closeLink();

    // The start page; its origin (for a page among the resources: the
    // resources folder) is the one trusted with native objects.
    void setStartURL(const std::string& url) { startURL_ = url; }
    const std::string& startURL() const { return startURL_; }
    // Whether an address has the start page's origin.
    bool isTrustedURL(const std::string& url) const;

private:
    ShellWebContext();
    static void onInitializeWebExtensions(WebKitWebContext* context, gpointer self);
    static void onInitializeNotificationPermissions(WebKitWebContext* context, gpointer self);

    WebKitWebContext* context_ = nullptr;
    link::LinkServer link_;
    std::shared_ptr<void> handlersKept_;  // goes before the link
    std::string startURL_;
};

// Same-origin test of two addresses, with file addresses trusted only inside
// the given resources folder.
bool sameTrustedOrigin(const std::string& startURL, const std::string& url, const std::string& resourcesFolder);

}  // namespace quillon
