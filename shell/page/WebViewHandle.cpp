#include "shell/page/WebViewHandle.h"

namespace quillon {

bool WebViewHandle::evaluate(const std::string& code) const {
    if (!mainFrameContext_) return false;
    return mainFrameContext_.evaluate(code).ok();
}

}  // namespace quillon
