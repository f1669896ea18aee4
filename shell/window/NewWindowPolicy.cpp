/*
 * Gates pages' requests for new windows and for opening addresses in the default application. Each
 * allowance for opening an address is used up when granted: a trusted link, a trusted form
 * compared through withoutQuery, or an unused key press for an http or https address.
 */
#include "shell/window/NewWindowPolicy.h"

#include <string_view>

#include <glib.h>

#include "quillon/core/Logger.h"

namespace quillon {
namespace {
bool isWebAddress(const std::string& url) {
    const char* scheme = g_uri_peek_scheme(url.c_str());
    return scheme && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
}
}  // namespace

void NewWindowPolicy::keyPressed(unsigned key) {
    // Only a key not already recorded makes input count as unused again; a held or repeated key
    // does not.
    if (keysDown_.insert(key).second) inputUnused_ = true;
}

void NewWindowPolicy::reset() { *this = NewWindowPolicy(); }

bool NewWindowPolicy::mayCreateWindow(const std::string& url) const {
    // With no trusted opening pending, every new window is refused and logged.
    if (trustedOpening_) return true;
    Logger::warning("New window refused: %@", url);
    return false;
}

bool NewWindowPolicy::mayOpenInDefaultApplication(const std::string& url, bool userGesture, bool formSubmission) {
    if (!trustedLink_.empty() && trustedLink_ == url) {
        trustedLink_.clear();
        return true;
    }
    // Only form submissions are compared after withoutQuery, so the trusted form matches even when
    // the query part differs.
    if (formSubmission && !trustedForm_.empty() && trustedForm_ == withoutQuery(url)) {
        trustedForm_.clear();
        return true;
    }
    // One fresh key press allows one web address, and only when the request carries a user
    // gesture.
    if (userGesture && inputUnused_ && isWebAddress(url)) {
        inputUnused_ = false;
        return true;
    }
    Logger::warning("Opening URL refused: %@", url);
    return false;
}

}  // namespace quillon
