/*
 * Implements App, the page's application command, mostly by sending one host-link message per call
 * to the app process and using its answer. The web-view constructor adds the instance to a
 * process-wide listener list and asks the app to observe system events. hostEvent later receives
 * those reports and fires them on the main-frame document of each listed App. Notifications posted
 * through notify are kept per instance and removed as closeNotification withdraws them.
 */
#include "shell/page/App.h"
#include "platform/link/Arguments.h"

#include <algorithm>

#include "shell/page/CommandRegistry.h"
#include "shell/page/Event.h"
#include "shell/page/HostLink.h"
#include "shell/page/WebViewHandle.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(App);

namespace {
// Holds non-owning pointers; only web-view instances are added, and each removes itself in its
// destructor.
std::vector<App*>& listeningApps() {
    static std::vector<App*> apps;
    return apps;
}

nlohmann::json folders() {
    const auto paths = HostLink::call(link::AppPaths{});
    // With no answer, paths_ is an empty object and every path property reads "".
    return paths ? link::encode(*paths) : nlohmann::json::object();
}
}  // namespace

// hearsEvents_ marks the instances that are in the listener list, so the destructor erases only
// those.
App::App(const std::shared_ptr<WebViewHandle>& webView) : paths_(folders()), hearsEvents_(true) {
    setWebView(webView);
    listeningApps().push_back(this);
    // The app starts watching sleep, wake and activation once, for every window.
    HostLink::call(link::AppObserve{});
}

App::App(const std::shared_ptr<WindowControllerHandle>& windowController)
    : Command(windowController), paths_(folders()) {}

App::~App() {
    if (hearsEvents_) std::erase(listeningApps(), this);
}

std::optional<std::uint64_t> App::pageId() const {
    // Without a view there is no page id, and bounce then sends an empty one.
    if (auto view = webView()) return view->pageId();
    return std::nullopt;
}

void App::terminate() { HostLink::call(link::AppTerminate{}); }
void App::activate() { HostLink::call(link::AppActivate{}); }
void App::hide() { HostLink::call(link::AppHide{}); }
void App::unhide() { HostLink::call(link::AppUnhide{}); }
void App::beep() { HostLink::call(link::AppBeep{}); }

void App::bounce() { HostLink::call(link::AppBounce{pageId()}); }

void App::notify(const nlohmann::json& options) {
    // Only entries that notifications::post returns are kept.
    if (auto entry = notifications::post(options)) kept_.push_back(std::move(*entry));
}

void App::closeNotification(const std::optional<std::string>& identifier) {
    if (!identifier) return;
    // Each withdrawn notification takes out the first kept entry of its "id".
    for (const nlohmann::json& id : notifications::withdraw(*identifier)) {
        // A non-text id cannot match a kept entry.
        if (!id.is_string()) continue;
        // Only the first match is erased, so kept duplicates each need a withdrawn notification of
        // their own.
        auto entry = std::find_if(kept_.begin(), kept_.end(), [&](const KeptNotification& k) { return k.id == id; });
        if (entry != kept_.end()) kept_.erase(entry);
    }
}

void App::setCustomUserAgent(const std::optional<std::string>& userAgent) {
    auto view = webView();
    // A missing agent, or a view that is already gone, changes nothing.
    if (!userAgent || !view) return;
    // The app answers with the agent that the view's settings now give.
    const auto agent = HostLink::call(link::AppUserAgent{view->pageId(), *userAgent});
    // A missing or empty answer leaves the view's agent as it was.
    if (agent && !agent->empty()) view->setUserAgent(*agent);
}

void App::openURL(const std::optional<std::string>& url) {
    if (url) HostLink::call(link::AppOpenURL{*url});
}

void App::launch(const std::optional<std::string>& application) {
    if (application) HostLink::call(link::AppLaunch{*application});
}

double App::idleTime() const {
    // No answer reads as 0 seconds.
    return HostLink::call(link::AppIdleTime{}).value_or(0);
}

void App::fire(const std::string& name, const nlohmann::json& data) const {
    if (auto view = webView()) Event::triggerEvent(name, data, view->mainFrameContext());
}

void App::hostEvent(const link::AppEvent& message) {
    const std::string& name = message.name;
    nlohmann::json data = nlohmann::json::object();
    if (name == "appActivated") {
        // Absent data is passed on as null.
        const nlohmann::json given = message.data.value_or(nullptr);
        const link::Arguments application(given);
        // An application without a name or a bundle address is not reported.
        const auto localizedName = application.find<std::string>("localizedName");
        const auto bundleURL = application.find<std::string>("bundleURL");
        if (!localizedName || !bundleURL) return;
        data = {{"localizedName", *localizedName}, {"bundleURL", *bundleURL}};
    } else if (name != "sleep" && name != "wake") {
        return;
    }
    // Works on a copy and checks the live list again before each call, so an App that a handler
    // destroys (which removes itself from the list) is not called afterwards.
    const std::vector<App*> apps = listeningApps();
    for (App* app : apps)
        if (std::find(listeningApps().begin(), listeningApps().end(), app) != listeningApps().end()) app->fire(name, data);
}

}  // namespace quillon
