#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "quillon/script/Class.h"
#include "shell/page/Command.h"

namespace quillon {

// The command classes by name: the web configuration's "plugins" map names
// them, and the context set-up makes one object per entry and context.
class CommandRegistry {
public:
    struct Entry {
        // A new object for a controller (the "plugins" initialiser).
        std::function<std::shared_ptr<Command>(const std::shared_ptr<WindowControllerHandle>&)> makeWithWindowController;
        // A new object for a web view, for the classes that have that initialiser.
        std::function<std::shared_ptr<Command>(const std::shared_ptr<WebViewHandle>&)> makeWithWebView;
        // The object's script value in a context.
        std::function<script::Value(const script::Context&, const std::shared_ptr<Command>&)> wrap;
    };

    static CommandRegistry& shared();

    void add(const std::string& className, Entry entry) { entries_[className] = std::move(entry); }
    const Entry* find(const std::string& className) const;

    // A class T derived from Command, made with T(controller).
    template <class T>
    void add(const std::string& className) {
        Entry entry;
        entry.makeWithWindowController = [](const std::shared_ptr<WindowControllerHandle>& controller) {
            return std::static_pointer_cast<Command>(std::make_shared<T>(controller));
        };
        if constexpr (std::is_constructible_v<T, const std::shared_ptr<WebViewHandle>&>)
            entry.makeWithWebView = [](const std::shared_ptr<WebViewHandle>& webView) {
                return std::static_pointer_cast<Command>(std::make_shared<T>(webView));
            };
        entry.wrap = [](const script::Context& context, const std::shared_ptr<Command>& object) {
            return script::wrap(context, std::static_pointer_cast<T>(object));
        };
        add(className, std::move(entry));
    }

    // A new object of the named class for a controller, with its script value
    // in the context; none and an empty value when no such class is registered.
    std::pair<std::shared_ptr<Command>, script::Value> makeObject(
        const std::string& className, const std::shared_ptr<WindowControllerHandle>& controller,
        const script::Context& context) const;
    script::Value make(const std::string& className, const std::shared_ptr<WindowControllerHandle>& controller,
                       const script::Context& context) const {
        return makeObject(className, controller, context).second;
    }

private:
    std::map<std::string, Entry> entries_;
};

// Registers a command class under its name when the program starts. The
// libraries that hold command classes are linked whole into the page
// extension, so that these registrations are kept.
#define QUILLON_REGISTER_COMMAND(Class)                                                 \
    static const bool quillonCommandRegistered_##Class = [] {                           \
        ::quillon::CommandRegistry::shared().add<Class>(#Class);                        \
        return true;                                                                     \
    }()

}  // namespace quillon
