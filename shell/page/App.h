#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page/Command.h"

namespace quillon {

// `Tessiro`, the page's application object, one per shell window. Only what
// the context set-up needs so far: it is made for a web view and installed.
class App : public Command {
public:
    explicit App(const std::shared_ptr<WebViewHandle>& webView) { setWebView(webView); }
    // As a "plugins" entry, like every command class.
    explicit App(const std::shared_ptr<WindowControllerHandle>& windowController) : Command(windowController) {}
    static void describe(script::ClassBuilder<App>& c) {
        c.name("App");
        c.property("droppedFiles", &App::droppedFiles);
    }

    // The paths of the last drop on the page, replacing those of the drop before.
    void addFiles(std::vector<std::string> paths) { droppedFiles_ = std::move(paths); }
    static void hostEvent(const nlohmann::json&) {}
    // None before the first drop.
    std::optional<std::vector<std::string>> droppedFiles() const { return droppedFiles_; }

private:
    std::optional<std::vector<std::string>> droppedFiles_;
};

}  // namespace quillon
