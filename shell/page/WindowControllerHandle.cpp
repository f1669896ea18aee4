/*
 * One shared handle is kept per controller identifier in a process-wide map: obtain makes it on
 * first use, find looks it up, and forget drops it. Each handle keeps a stack of reported script
 * contexts and prunes those whose document has left its frame whenever a context is added or read.
 * It also keeps a registry of plugin command objects by class name. getCommandInstance resolves a
 * plugin name through the plugins map to a class name and returns the registered object, or makes
 * one from CommandRegistry and registers it.
 */
#include "shell/page/WindowControllerHandle.h"

#include <algorithm>

#include <glib.h>

#include "quillon/core/SystemLog.h"
#include "shell/page/Command.h"
#include "shell/page/CommandRegistry.h"

namespace quillon {
namespace {
// The map holds the reference made here, and forget releases it.
std::map<std::uint64_t, std::shared_ptr<WindowControllerHandle>>& handles() {
    static std::map<std::uint64_t, std::shared_ptr<WindowControllerHandle>> known;
    return known;
}

// Whether the context's document is still in its frame. A frame that the
// page removed, or whose document was replaced, leaves its window without a
// browsing context: `window` reads as null there, or the window as closed.
// A context without a window (standalone, in tests) counts as attached.
bool isAttached(const script::Context& context) {
    // No exception escapes the probe: a throw reads as detached, and a failed evaluation also
    // counts as false through result.ok().
    constexpr const char* kProbe =
        "(function () { try { return typeof window === 'undefined' || (window !== null && window.closed !== true); }"
        " catch (e) { return false; } })()";
    const script::Result result = context.evaluate(kProbe);
    return result.ok() && result.value.toBoolean();
}

std::string lowercase(const std::string& text) {
    // g_utf8_strdown folds case by Unicode rules, not only ASCII, and returns a newly allocated
    // string, so it is copied and then freed with g_free.
    gchar* folded = g_utf8_strdown(text.c_str(), -1);
    std::string result = folded;
    g_free(folded);
    return result;
}
}  // namespace

WindowControllerHandle::WindowControllerHandle(std::uint64_t identifier, std::shared_ptr<WebViewHandle> webView)
    : identifier_(identifier), webView_(webView) {}

script::Context WindowControllerHandle::jsContext() const {
    while (!jsContexts_.empty() && !isAttached(jsContexts_.back())) jsContexts_.pop_back();
    return jsContexts_.empty() ? script::Context() : jsContexts_.back();
}

void WindowControllerHandle::setJsContext(script::Context context) {
    if (!context) {
        jsContexts_.clear();
        return;
    }
    // Detached ones go now, so that a page that makes and removes frames
    // keeps none of them alive.
    std::erase_if(jsContexts_, [&](const script::Context& kept) { return kept == context || !isAttached(kept); });
    jsContexts_.push_back(std::move(context));
}

void WindowControllerHandle::forgetJsContexts(const std::vector<script::Context>& gone) {
    // Any kept context equal to one in gone is removed, wherever it sits in the stack.
    std::erase_if(jsContexts_, [&](const script::Context& kept) { return std::ranges::count(gone, kept) > 0; });
}

std::shared_ptr<WindowControllerHandle> WindowControllerHandle::find(std::uint64_t identifier) {
    auto it = handles().find(identifier);
    return it == handles().end() ? nullptr : it->second;
}

std::shared_ptr<WindowControllerHandle> WindowControllerHandle::obtain(std::uint64_t identifier,
                                                                       const std::shared_ptr<WebViewHandle>& webView) {
    // operator[] inserts an empty slot for a new identifier, and the first caller's webView is the
    // one kept. A later call with another webView gets the existing handle unchanged.
    auto& slot = handles()[identifier];
    if (!slot) slot = std::make_shared<WindowControllerHandle>(identifier, webView);
    return slot;
}

void WindowControllerHandle::forget(std::uint64_t identifier) { handles().erase(identifier); }

void WindowControllerHandle::registerPlugin(const std::shared_ptr<Command>& plugin, const std::string& className) {
    if (!plugin) return;
    // The controller is set before initializePlugin, so the plugin can reach it while it
    // initialises. Registering under the same className replaces the earlier object.
    plugin->setWindowController(shared_from_this());
    pluginObjects_[className] = plugin;
    plugin->initializePlugin();
}

void WindowControllerHandle::registerPluginWithPluginName(const std::shared_ptr<Command>& plugin,
                                                          const std::string& pluginName) {
    if (!plugin) return;
    plugin->setWindowController(shared_from_this());
    const std::string className = plugin->exportName();
    pluginObjects_[className] = plugin;
    pluginsMap_[lowercase(pluginName)] = className;
    plugin->initializePlugin();
}

std::shared_ptr<Command> WindowControllerHandle::getCommandInstance(const std::string& pluginName) {
    // The lowercased name is tried first and then the name as given, because
    // registerPluginWithPluginName stores lowercased keys while setPluginsMap keeps the
    // configuration's keys unchanged.
    auto it = pluginsMap_.find(lowercase(pluginName));
    if (it == pluginsMap_.end()) it = pluginsMap_.find(pluginName);
    if (it == pluginsMap_.end()) return nullptr;
    const std::string className = it->second;
    if (auto existing = pluginObjects_.find(className); existing != pluginObjects_.end()) return existing->second;
    // An object is made only when the class has a makeWithWebView factory; webView() is empty once
    // the weakly held view is gone.
    const CommandRegistry::Entry* entry = CommandRegistry::shared().find(className);
    std::shared_ptr<Command> made = entry && entry->makeWithWebView ? entry->makeWithWebView(webView()) : nullptr;
    if (!made) {
        SystemLog::log("Plugin class %@ (pluginName: %@) does not exist.", {className, pluginName});
        return nullptr;
    }
    // Registering caches the object, so the next lookup of the same class returns it instead of
    // making another.
    registerPlugin(made, className);
    return made;
}

}  // namespace quillon
