#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillon/script/Context.h"

namespace quillon {

class Command;
class WebViewHandle;

// The page side's handle of a window controller of the app process. It keeps
// what the page side needs of the controller: the script context reported
// last (`jsContext`), the plugin map of the configuration, and the plugin
// registry. Command objects hold it weakly: when the app closes the window
// the handle goes, and they read it as none.
class WindowControllerHandle : public std::enable_shared_from_this<WindowControllerHandle> {
public:
    WindowControllerHandle(std::uint64_t identifier, std::shared_ptr<WebViewHandle> webView);

    std::uint64_t identifier() const { return identifier_; }
    std::shared_ptr<WebViewHandle> webView() const { return webView_.lock(); }

    // The window's trusted script context reported last whose frame is still
    // in the window: after the page removed the subframe that reported last
    // (or a document was replaced), the one before it. Empty when none is.
    script::Context jsContext() const;
    // A new trusted context of the window; an empty one forgets them all.
    void setJsContext(script::Context context);
    // Forgets the contexts of a document that is gone.
    void forgetJsContexts(const std::vector<script::Context>& gone);

    // Page global name to command class name.
    const std::map<std::string, std::string>& pluginsMap() const { return pluginsMap_; }
    void setPluginsMap(std::map<std::string, std::string> map) { pluginsMap_ = std::move(map); }

    // The plugin registry: command objects by class name.
    void registerPlugin(const std::shared_ptr<Command>& plugin, const std::string& className);
    void registerPluginWithPluginName(const std::shared_ptr<Command>& plugin, const std::string& pluginName);
    std::shared_ptr<Command> getCommandInstance(const std::string& pluginName);
    const std::map<std::string, std::shared_ptr<Command>>& pluginObjects() const { return pluginObjects_; }

    // The handles of the controllers that this page process knows.
    static std::shared_ptr<WindowControllerHandle> find(std::uint64_t identifier);
    static std::shared_ptr<WindowControllerHandle> obtain(std::uint64_t identifier,
                                                          const std::shared_ptr<WebViewHandle>& webView);
    static void forget(std::uint64_t identifier);

private:
    std::uint64_t identifier_;
    std::weak_ptr<WebViewHandle> webView_;
    // Reported contexts, the last reported last; detached ones are dropped
    // as they are found.
    mutable std::vector<script::Context> jsContexts_;
    std::map<std::string, std::string> pluginsMap_;
    std::map<std::string, std::shared_ptr<Command>> pluginObjects_;
};

}  // namespace quillon
