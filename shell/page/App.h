#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/link/Protocol.h"
#include "shell/page/Command.h"
#include "shell/page/Notify.h"

namespace quillon {

// `Tessiro`, the page's application object, one per shell window: the
// application as a whole (end, front, hide, beep, attention), URLs and other
// applications, the web view's user agent, notifications with a kept list of
// its own, the standard folders, the user's idle time and the files dropped
// on the page. It fires "sleep", "wake" and "appActivated" on the page's
// document. The desktop's side of all this lives in the app process.
class App : public Command {
public:
    explicit App(const std::shared_ptr<WebViewHandle>& webView);
    // As a "plugins" entry, like every command class: it hears no events.
    explicit App(const std::shared_ptr<WindowControllerHandle>& windowController);
    ~App() override;

    static void describe(script::ClassBuilder<App>& c) {
        c.name("App");
        c.method("terminate", &App::terminate);
        c.method("activate", &App::activate);
        c.method("hide", &App::hide);
        c.method("unhide", &App::unhide);
        c.method("beep", &App::beep);
        c.method("bounce", &App::bounce);
        c.method("notify:", &App::notify);
        c.method("closeNotification:", &App::closeNotification);
        c.method("setCustomUserAgent:", &App::setCustomUserAgent, "setUserAgent");
        c.method("openURL:", &App::openURL);
        c.method("launch:", &App::launch);
        c.property("idleTime", &App::idleTime);
        c.property("applicationPath", &App::applicationPath);
        c.property("resourcePath", &App::resourcePath);
        c.property("documentsPath", &App::documentsPath);
        c.property("libraryPath", &App::libraryPath);
        c.property("homePath", &App::homePath);
        c.property("tempPath", &App::tempPath);
        c.property("droppedFiles", &App::droppedFiles);
        c.property("notifications", &App::notifications);
    }

    void terminate();
    void activate();
    void hide();
    void unhide();
    void beep();
    void bounce();
    void notify(const nlohmann::json& options);
    void closeNotification(const std::optional<std::string>& identifier);
    void setCustomUserAgent(const std::optional<std::string>& userAgent);
    void openURL(const std::optional<std::string>& url);
    void launch(const std::optional<std::string>& application);

    // Seconds since the user's last input event, at every read.
    double idleTime() const;
    std::string applicationPath() const { return paths_.value("applicationPath", ""); }
    std::string resourcePath() const { return paths_.value("resourcePath", ""); }
    std::string documentsPath() const { return paths_.value("documentsPath", ""); }
    std::string libraryPath() const { return paths_.value("libraryPath", ""); }
    std::string homePath() const { return paths_.value("homePath", ""); }
    std::string tempPath() const { return paths_.value("tempPath", ""); }

    // The paths of the last drop on the page, replacing those of the drop before.
    void addFiles(std::vector<std::string> paths) { droppedFiles_ = std::move(paths); }
    // None before the first drop.
    std::optional<std::vector<std::string>> droppedFiles() const { return droppedFiles_; }

    script::Value notifications() const { return notifications::keptList(kept_); }
    const std::vector<KeptNotification>& kept() const { return kept_; }

    // The app's reports: "sleep", "wake", "appActivated".
    static void hostEvent(const link::AppEvent& message);

private:
    std::optional<std::uint64_t> pageId() const;
    void fire(const std::string& name, const nlohmann::json& data) const;

    nlohmann::json paths_ = nlohmann::json::object();
    std::optional<std::vector<std::string>> droppedFiles_;
    std::vector<KeptNotification> kept_;
    bool hearsEvents_ = false;
};

}  // namespace quillon
