#pragma once

#include <memory>
#include <string>

#include "quillon/script/Class.h"
#include "quillon/script/Context.h"
#include "quillon/script/ManagedValue.h"

namespace quillon {

class WebViewHandle;
class WindowControllerHandle;

// The base of every command object that page scripts can call. It remembers
// the window controller and the web view that it serves (weakly: a command
// object never keeps them alive) and, for objects made for one script
// context, that context. Nothing of it is visible to scripts: each class
// exports what its own `describe` lists (script::ClassBuilder).
class Command {
public:
    Command() = default;
    // The controller, and the controller's web view at this moment.
    explicit Command(const std::shared_ptr<WindowControllerHandle>& windowController);
    // Works in the context until its page is gone (script::KeptContext).
    explicit Command(const script::Context& context);
    virtual ~Command() = default;

    // The hook that the plugin registry runs after registering an object.
    virtual void initializePlugin() {}
    // The page that the object was made for has gone (a reload or another
    // page): it lets go of what it shows on the desktop. Its script wrapper
    // may live on until the engine collects it.
    virtual void scriptContextRetired() {}
    // The name of the object's class.
    virtual std::string exportName() const;

    std::shared_ptr<WebViewHandle> webView() const { return webView_.lock(); }
    void setWebView(const std::shared_ptr<WebViewHandle>& webView) { webView_ = webView; }
    std::shared_ptr<WindowControllerHandle> windowController() const { return windowController_.lock(); }
    void setWindowController(const std::shared_ptr<WindowControllerHandle>& controller) { windowController_ = controller; }
    script::Context jsContext() const { return jsContext_; }

    // A script constructor whose `new` runs the block (script::makeConstructor).
    static script::Value makeConstructor(script::NativeFunction block, const script::Context& context) {
        return script::makeConstructor(std::move(block), context);
    }
    // A constructor of plain objects of class T in the current context.
    template <script::Exportable T>
    static script::Value constructor() {
        return script::constructor<T>();
    }

private:
    script::KeptContext jsContext_;
    std::weak_ptr<WebViewHandle> webView_;
    std::weak_ptr<WindowControllerHandle> windowController_;
};

}  // namespace quillon
