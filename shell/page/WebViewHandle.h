#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillon/script/Context.h"

namespace quillon {

// The page side's handle of a shell web view: its page in this process, the
// script context of its main frame, where page events are fired, and the
// trusted script contexts set up since the main frame's document came.
class WebViewHandle {
public:
    explicit WebViewHandle(std::uint64_t pageId) : pageId_(pageId) {}

    std::uint64_t pageId() const { return pageId_; }

    const script::Context& mainFrameContext() const { return mainFrameContext_; }
    void setMainFrameContext(script::Context context) { mainFrameContext_ = std::move(context); }

    // A context set up for the page's current document; it shows the agent
    // set with setUserAgent at once.
    void addContext(const script::Context& context);
    // The contexts of a document that is gone, handed over to be retired.
    std::vector<script::Context> takeContexts() { return std::move(contexts_); }

    // The agent of the view's later requests once the page set one. The app
    // changes the view's settings, which reach the engine only after the
    // calling script's turn: until then this process puts the agent on every
    // request of the page and on navigator.userAgent of its contexts itself.
    const std::optional<std::string>& userAgent() const { return userAgent_; }
    void setUserAgent(std::string agent);

private:
    std::uint64_t pageId_;
    script::Context mainFrameContext_;
    std::vector<script::Context> contexts_;
    std::optional<std::string> userAgent_;
};

}  // namespace quillon
