#pragma once

#include <string>

namespace quillon {

// Whether an address has the start page's origin, the only one trusted with
// native objects, page events and web-notification permission. A file start
// page trusts the file addresses of its trusted file area and nothing else of
// the file scheme: the resources folder for a start page among the resources,
// otherwise the start page's own folder. Any other start page trusts its
// scheme, host and port.
bool isTrustedOrigin(const std::string& startURL, const std::string& url, const std::string& resourcesFolder);

// What the page process sees of the document in a frame when the frame's
// script context is made: the document's own address and security origin
// (as the document reports them, not the address that was asked for), and
// whether it has a parent frame whose document was trusted and what that
// document's origin is (empty when the parent is of another origin).
struct FrameDocument {
    std::string url;
    std::string origin;
    bool hasParent = false;
    bool parentTrusted = false;
    std::string parentOrigin;
};

// The serialised security origin that trusted documents have: "file://" for
// a file start page, else the start page's scheme, host and port (the
// scheme's default port left out). Empty when the start page has none.
std::string trustedOriginText(const std::string& startURL);

// Whether a frame's document gets native objects. A document with an address
// of its own (http, https, file) is trusted when that address has the start
// page's origin and its security origin is the trusted one. Every other
// document (about:blank, about:srcdoc, blob:, data:, an error page) is
// trusted only when it inherited the trusted origin from a trusted parent
// frame. A main frame has no parent to inherit from.
bool isTrustedDocument(const std::string& startURL, const FrameDocument& document,
                       const std::string& resourcesFolder);

// Whether a frame of a shell window may be navigated to the address: any
// address but a file one, and of those only files (not folders) inside the
// trusted file area.
bool mayShowInShellWindow(const std::string& startURL, const std::string& url, const std::string& resourcesFolder);

}  // namespace quillon
