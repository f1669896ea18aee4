#pragma once

#include <memory>

#include "quillon/script/Class.h"

namespace quillon {

class WebViewHandle;
class WindowControllerHandle;

// `Tessiro.Window`, one per shell window; it keeps the controller that the
// window had when it was made. Only what the context set-up needs so far.
class Window {
public:
    Window(const std::shared_ptr<WindowControllerHandle>& windowController, const std::shared_ptr<WebViewHandle>& webView)
        : windowController_(windowController), webView_(webView) {}
    static void describe(script::ClassBuilder<Window>& c) { c.name("Window"); }

    std::shared_ptr<WindowControllerHandle> windowController() const { return windowController_.lock(); }
    std::shared_ptr<WebViewHandle> webView() const { return webView_.lock(); }

private:
    std::weak_ptr<WindowControllerHandle> windowController_;
    std::weak_ptr<WebViewHandle> webView_;
};

}  // namespace quillon
