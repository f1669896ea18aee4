/*
 * Installs the page's script API into each new script context and, when the main frame gets a new
 * document, retires the contexts and plugin objects made for the old one.
 */
#include "shell/page/PageDelegate.h"

#include "shell/page/App.h"
#include "shell/page/Command.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/Menu.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/Window.h"
#include "shell/page/WindowControllerHandle.h"

namespace quillon {

PageDelegate::PageDelegate(std::shared_ptr<WebViewHandle> webView, ControllerLookup controller)
    : webView_(std::move(webView)), lookup_(std::move(controller)) {}

PageDelegate::~PageDelegate() = default;

void PageDelegate::didCreateJavaScriptContext(const script::Context& context) {
    webView_->addContext(context);
    // An empty lookup result keeps the controller found for an earlier context.
    if (auto controller = lookup_ ? lookup_() : nullptr) windowController_ = controller;
    if (windowController_) windowController_->setJsContext(context);

    // These are made only for the first context, so the window keeps the controller known then.
    if (!app_) app_ = std::make_shared<App>(webView_);
    if (!window_) window_ = std::make_shared<Window>(windowController_, webView_);
    if (!menu_) menu_ = Menu::menuWithContext(context);

    context.set("Tessiro", script::wrap(context, app_));
    // The global is read back so the other two objects hang off the same wrapper.
    script::Value tessiro = context.get("Tessiro");
    tessiro.setProperty("Window", script::wrap(context, window_));
    tessiro.setProperty("Menu", script::wrap(context, menu_));

    if (!windowController_) return;
    // A class name that names no class leaves its global undefined; the others go on.
    for (const auto& [global, className] : windowController_->pluginsMap()) {
        auto [object, plugin] = CommandRegistry::shared().makeObject(className, windowController_, context);
        if (object) plugins_.push_back(object);
        context.set(global, plugin ? plugin : script::Value::undefined(context));
    }
}

void PageDelegate::retireScriptContexts() {
    auto contexts = webView_->takeContexts();
    if (windowController_) windowController_->forgetJsContexts(contexts);
    // Moved out first so the list is empty before any plugin is told; plugins already freed are
    // skipped.
    auto plugins = std::move(plugins_);
    for (const auto& weak : plugins)
        if (auto plugin = weak.lock()) plugin->scriptContextRetired();
    // Kept values go only after the plugins have been retired.
    for (const auto& context : contexts) context.dropKeptValues();
}

}  // namespace quillon
