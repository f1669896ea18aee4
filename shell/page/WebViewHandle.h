#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quillon/script/Context.h"

namespace quillon {

// The page side's handle of a shell web view: its page in this process and
// the script context of its main frame, where page events are fired.
class WebViewHandle {
public:
    explicit WebViewHandle(std::uint64_t pageId) : pageId_(pageId) {}

    std::uint64_t pageId() const { return pageId_; }

    const script::Context& mainFrameContext() const { return mainFrameContext_; }
    void setMainFrameContext(script::Context context) { mainFrameContext_ = std::move(context); }

private:
    std::uint64_t pageId_;
    script::Context mainFrameContext_;
};

}  // namespace quillon
