/*
 * Answers WebKit policy decisions and download signals for shell web views. A response is let
 * through only when its MIME type is supported and it is not sent as an attachment. A navigation
 * passes only when mayShowInShellWindow accepts it, given the start URL and the resources path.
 * Each refusal is logged with its address, then ignored or cancelled.
 */
#include "shell/window/NavigationGuard.h"

#include <string>
#include <string_view>

#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "shell/common/TrustedOrigin.h"
#include "shell/window/ShellWebContext.h"

namespace quillon {
namespace {
// Gives an empty string for a missing request or URI, so logging and checks never see null.
std::string uriOf(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// A response sent as an attachment is one the sender wants saved, not shown.
bool isAttachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (!disposition) return false;
    std::string_view type = disposition;
    // Only the disposition type before the first parameter counts: "Attachment ; filename=a.txt"
    // trims to "Attachment", which matches case-insensitively, while "attachments" fails on its
    // length of 11.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && g_ascii_isspace(type.front())) type.remove_prefix(1);
    while (!type.empty() && g_ascii_isspace(type.back())) type.remove_suffix(1);
    return type.size() == 10 && g_ascii_strncasecmp(type.data(), "attachment", 10) == 0;
}

// Returning TRUE claims the decision without setting any destination.
gboolean onDecideDestination(WebKitDownload*, gchar*, gpointer) { return TRUE; }

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    Logger::warning("Download refused: %@", uriOf(webkit_download_get_request(download)));
    // Answered without a destination: nothing is written, replaced or removed.
    g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
    // The handler is connected before cancelling so that a destination request still arriving is
    // answered by it.
    webkit_download_cancel(download);
}
}  // namespace

bool NavigationGuard::refuse(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Response decisions are checked only for downloading; every other type is treated as a
    // navigation decision below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response) &&
            !isAttachment(webkit_response_policy_decision_get_response(response)))
            return false;
        Logger::warning("Download refused: %@", uriOf(webkit_response_policy_decision_get_request(response)));
        webkit_policy_decision_ignore(decision);
        return true;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = uriOf(webkit_navigation_action_get_request(action));
    // Returning false leaves an allowed navigation to the web view's other handlers.
    if (mayShowInShellWindow(ShellWebContext::shared().startURL(), uri, Bundle::main()->resourcesPath().string()))
        return false;
    Logger::warning("Navigation to a file outside the interface refused: %@", uri);
    webkit_policy_decision_ignore(decision);
    return true;
}

void NavigationGuard::refuseDownloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
}

}  // namespace quillon
