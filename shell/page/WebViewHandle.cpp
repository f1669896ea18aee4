#include "shell/page/WebViewHandle.h"

#include <nlohmann/json.hpp>

namespace quillon {
namespace {
// navigator.userAgent of one context reads the agent (an own property over
// the engine's getter, which gives the same text once the engine has it).
void showAgent(const script::Context& context, const std::string& agent) {
    const std::string literal = nlohmann::json(agent).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    context.evaluate("Object.defineProperty(navigator, 'userAgent', {configurable: true, enumerable: true, "
                     "get: function () { return " + literal + "; }});");
}
}  // namespace

void WebViewHandle::addContext(const script::Context& context) {
    contexts_.push_back(context);
    if (userAgent_) showAgent(context, *userAgent_);
}

void WebViewHandle::setUserAgent(std::string agent) {
    userAgent_ = std::move(agent);
    for (const auto& context : contexts_) showAgent(context, *userAgent_);
}

}  // namespace quillon
