#include "shell/page/WindowControllerHandle.h"

#include <glib.h>

#include "quillon/core/SystemLog.h"
#include "shell/page/Command.h"
#include "shell/page/CommandRegistry.h"

namespace quillon {
namespace {
std::map<std::uint64_t, std::shared_ptr<WindowControllerHandle>>& handles() {
    static std::map<std::uint64_t, std::shared_ptr<WindowControllerHandle>> known;
    return known;
}

std::string lowercase(const std::string& text) {
    gchar* folded = g_utf8_strdown(text.c_str(), -1);
    std::string result = folded;
    g_free(folded);
    return result;
}
}  // namespace

WindowControllerHandle::WindowControllerHandle(std::uint64_t identifier, std::shared_ptr<WebViewHandle> webView)
    : identifier_(identifier), webView_(webView) {}

std::shared_ptr<WindowControllerHandle> WindowControllerHandle::find(std::uint64_t identifier) {
    auto it = handles().find(identifier);
    return it == handles().end() ? nullptr : it->second;
}

std::shared_ptr<WindowControllerHandle> WindowControllerHandle::obtain(std::uint64_t identifier,
                                                                       const std::shared_ptr<WebViewHandle>& webView) {
    auto& slot = handles()[identifier];
    if (!slot) slot = std::make_shared<WindowControllerHandle>(identifier, webView);
    return slot;
}

void WindowControllerHandle::forget(std::uint64_t identifier) { handles().erase(identifier); }

void WindowControllerHandle::registerPlugin(const std::shared_ptr<Command>& plugin, const std::string& className) {
    if (!plugin) return;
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
    auto it = pluginsMap_.find(lowercase(pluginName));
    if (it == pluginsMap_.end()) it = pluginsMap_.find(pluginName);
    if (it == pluginsMap_.end()) return nullptr;
    const std::string className = it->second;
    if (auto existing = pluginObjects_.find(className); existing != pluginObjects_.end()) return existing->second;
    const CommandRegistry::Entry* entry = CommandRegistry::shared().find(className);
    std::shared_ptr<Command> made = entry && entry->makeWithWebView ? entry->makeWithWebView(webView()) : nullptr;
    if (!made) {
        SystemLog::log("Plugin class %@ (pluginName: %@) does not exist.", {className, pluginName});
        return nullptr;
    }
    registerPlugin(made, className);
    return made;
}

}  // namespace quillon
