#pragma once

#include <webkit2/webkit2.h>

namespace quillon {

// What a shell web view never does on a page's behalf: show a file page
// outside the trusted file area (or a folder's listing) in any of its frames,
// or write a file through a download. Responses that would download are
// ignored, as the legacy web view ignored what it could not show.
class NavigationGuard {
public:
    // Answers a policy decision that the guard refuses; false leaves the
    // decision to the web view's other handlers.
    static bool refuse(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    // Cancels every download of the context before it has a destination.
    static void refuseDownloads(WebKitWebContext* context);
};

}  // namespace quillon
