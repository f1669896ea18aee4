#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "quillon/script/Context.h"

namespace quillon {

class App;
class Command;
class Menu;
class WebViewHandle;
class Window;
class WindowControllerHandle;

// The page side of a shell web view's delegate: it builds the page's native
// script API in every new script context of the web view (main frame,
// subframes, every reload). `Tessiro`, `Tessiro.Window` and `Tessiro.Menu` are
// made once per shell window and shared by all its contexts; the "plugins"
// objects are made anew for each context.
class PageDelegate {
public:
    // Which controller the web view works for now; the app may change it (a
    // page script that asked for a window).
    using ControllerLookup = std::function<std::shared_ptr<WindowControllerHandle>()>;

    PageDelegate(std::shared_ptr<WebViewHandle> webView, ControllerLookup controller);
    ~PageDelegate();

    // Installs the script API into a new context whose frame has the start
    // page's origin.
    void didCreateJavaScriptContext(const script::Context& context);
    // The main frame has a new document: the contexts set up so far belong to
    // pages that are gone. Their kept callbacks are dropped and their plugin
    // objects retired (Command::scriptContextRetired).
    void retireScriptContexts();

    const std::shared_ptr<WebViewHandle>& webView() const { return webView_; }
    std::shared_ptr<App> app() const { return app_; }
    std::shared_ptr<Window> window() const { return window_; }
    std::shared_ptr<Menu> menu() const { return menu_; }
    std::shared_ptr<WindowControllerHandle> windowController() const { return windowController_; }

private:
    std::shared_ptr<WebViewHandle> webView_;
    ControllerLookup lookup_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<Menu> menu_;
    std::shared_ptr<App> app_;
    std::shared_ptr<WindowControllerHandle> windowController_;
    // The plugin objects made since the main frame's document came.
    std::vector<std::weak_ptr<Command>> plugins_;
};

}  // namespace quillon
