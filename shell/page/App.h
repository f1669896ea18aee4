#pragma once

#include <memory>

#include "shell/page/Command.h"

namespace quillon {

// `Tessiro`, the page's application object, one per shell window. Only what
// the context set-up needs so far: it is made for a web view and installed.
class App : public Command {
public:
    explicit App(const std::shared_ptr<WebViewHandle>& webView) { setWebView(webView); }
    // As a "plugins" entry, like every command class.
    explicit App(const std::shared_ptr<WindowControllerHandle>& windowController) : Command(windowController) {}
    static void describe(script::ClassBuilder<App>& c) { c.name("App"); }
};

}  // namespace quillon
