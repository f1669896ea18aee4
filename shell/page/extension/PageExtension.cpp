// The page process's entry: WebKit loads this module into its web process and
// hands it the link's address. It sets up the script objects of every new
// script context of a shell page, fires the load event of every frame,
// writes the page's console to the system log and forwards the page
// process's log records to the app.
#include <cstdlib>
#include <map>
#include <memory>

#include <unistd.h>

#include <webkit2/webkit-web-extension.h>

#include "platform/DefaultsStore.h"
#include "platform/link/Link.h"
#include "platform/link/LinkLogSink.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/LogFacility.h"
#include "quillon/core/Logger.h"
#include "quillon/core/SystemLog.h"
#include "quillon/script/Context.h"
#include "shell/common/TrustedOrigin.h"
#include "shell/page/PageDelegate.h"
#include "shell/page/App.h"
#include "shell/page/Event.h"
#include "shell/page/HostLink.h"
#include "shell/page/LinkDefaultsStore.h"
#include "shell/page/LinkShellServices.h"
#include "shell/page/CanberraSoundPlayer.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/WindowControllerHandle.h"

namespace quillon {
namespace {

struct Extension {
    std::string startURL;
    std::string resources;
    WebKitScriptWorld* loadWorld = nullptr;  // isolated: the page never sees our listeners
    std::map<std::uint64_t, std::unique_ptr<PageDelegate>> pages;
};

Extension& extension() {
    static Extension* instance = new Extension();  // lives as long as the web process
    return *instance;
}

std::string lastPathComponent(const char* source) {
    if (!source) return {};
    std::string text = source;
    if (auto query = text.find_first_of("?#"); query != std::string::npos) text.erase(query);
    auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::shared_ptr<WindowControllerHandle> controllerFor(const std::shared_ptr<WebViewHandle>& webView) {
    const link::PageContext context = link::LinkClient::shared().call(link::PageContextCall{webView->pageId()}).value_or({});
    if (!context.controller) return nullptr;
    auto controller = WindowControllerHandle::obtain(*context.controller, webView);
    controller->setPluginsMap(context.plugins.value_or(std::map<std::string, std::string>{}));
    return controller;
}

void onConsoleMessage(WebKitWebPage*, WebKitConsoleMessage* message, gpointer) {
    SystemLog::log("JavaScript console: %@:%@: %@",
                   {lastPathComponent(webkit_console_message_get_source_id(message)),
                    static_cast<long long>(webkit_console_message_get_line(message)),
                    webkit_console_message_get_text(message) ?: ""});
}

// A drop that no handler of the page takes makes the engine load what was
// dropped in place of the page. Drops are the page's alone: a page that does
// not handle the drag (dragover) gets no drop, one that does gets it, and the
// engine never loads it. Drops on text fields and editable content keep the
// engine's own editing. The last listeners of the window run after the page's
// because they are added again whenever a drag event begins.
constexpr const char* kDropsNeverNavigate = R"((function () {
  var handled = false;
  function editable(target) {
    return !!target && (target.isContentEditable || target.nodeName === 'INPUT' || target.nodeName === 'TEXTAREA');
  }
  function lastOver(e) {
    handled = e.defaultPrevented;
    if (!editable(e.target)) e.preventDefault();
  }
  function lastDrop(e) { e.preventDefault(); }
  addEventListener('dragover', function () {
    removeEventListener('dragover', lastOver);
    addEventListener('dragover', lastOver);
  }, true);
  addEventListener('drop', function (e) {
    if (!handled && !editable(e.target)) {
      e.stopImmediatePropagation();
      e.preventDefault();
      return;
    }
    removeEventListener('drop', lastDrop);
    addEventListener('drop', lastDrop);
  }, true);
})();)";

// Every frame that finishes loading tells the page's main frame, from a
// listener in the isolated world; drops on frames of the start page's origin
// hand their files to Tessiro.
void watchFrame(WebKitFrame* frame, std::uint64_t pageId, bool trusted) {
    script::Context isolated =
        script::Context::adopt(webkit_frame_get_js_context_for_script_world(frame, extension().loadWorld));
    if (!isolated) return;
    script::Value listener = script::Value::function(isolated, "frameLoaded", [pageId](const script::Arguments&) {
        auto page = extension().pages.find(pageId);
        if (page != extension().pages.end())
            Event::triggerEvent("Tessiro.load.complete", page->second->webView()->mainFrameContext());
        return script::Value();
    });
    isolated.global().invoke("addEventListener", {script::Value::string(isolated, "load"), listener});
    isolated.evaluate(kDropsNeverNavigate);
    if (!trusted) return;

    // Files dropped on a page that handles the drop reach Tessiro before the
    // page's own handlers (a capturing listener added before any of the page's).
    script::Value drop = script::Value::function(isolated, "filesDropped", [pageId](const script::Arguments&) {
        auto page = extension().pages.find(pageId);
        if (page == extension().pages.end() || !page->second->app()) return script::Value();
        std::vector<std::string> paths = link::LinkClient::shared().call(link::PageDrop{pageId}).value_or({});
        if (!paths.empty()) page->second->app()->addFiles(std::move(paths));
        return script::Value();
    });
    isolated.global().invoke("addEventListener",
                             {script::Value::string(isolated, "drop"), drop, script::Value::boolean(isolated, true)});
}

// A window whose settings say its page does not scroll: the main frame's
// viewport stays put (the root element's overflow), while elements that
// scroll on their own still do. Set on the root as soon as the parser makes it.
constexpr const char* kViewportStaysPut = R"((function () {
  function stop() {
    var root = document.documentElement;
    if (!root) return false;
    root.style.setProperty('overflow', 'hidden', 'important');
    return true;
  }
  if (!stop())
    new MutationObserver(function (changes, observer) { if (stop()) observer.disconnect(); })
      .observe(document, { childList: true });
})();)";

void stopViewportIfNotScrollable(WebKitFrame* frame, std::uint64_t pageId) {
    if (link::LinkClient::shared().call(link::PageContextCall{pageId}).value_or({}).scrollable) return;
    script::Context isolated =
        script::Context::adopt(webkit_frame_get_js_context_for_script_world(frame, extension().loadWorld));
    if (isolated) isolated.evaluate(kViewportStaysPut);
}

// A page of another origin cannot reach the window that opened it, so that
// it never navigates a shell window's main frame (opener.location).
void disownOpener(WebKitFrame* frame) {
    script::Context isolated =
        script::Context::adopt(webkit_frame_get_js_context_for_script_world(frame, extension().loadWorld));
    if (isolated) isolated.evaluate("window.opener = null;");
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    const std::uint64_t pageId = webkit_web_page_get_id(page);
    auto it = extension().pages.find(pageId);
    if (it == extension().pages.end()) return;
    PageDelegate& delegate = *it->second;
    script::Context context = script::Context::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    if (!context) return;
    // Native objects and page events go only to frames of the start page's origin.
    const std::string uri = webkit_frame_get_uri(frame) ?: "";
    const bool trusted = isTrustedOrigin(extension().startURL, uri, extension().resources);
    if (webkit_frame_is_main_frame(frame)) {
        // What the page before this one set up goes with it.
        if (context != delegate.webView()->mainFrameContext()) delegate.retireScriptContexts();
        delegate.webView()->setMainFrameContext(trusted ? context : script::Context());
        if (!trusted && !uri.empty() && !uri.starts_with("about:")) disownOpener(frame);
        if (!uri.empty() && !uri.starts_with("about:")) stopViewportIfNotScrollable(frame, pageId);
    }
    watchFrame(frame, pageId, trusted);
    if (trusted) delegate.didCreateJavaScriptContext(context);
}

void onPageDestroyed(gpointer data, GObject*) {
    extension().pages.erase(GPOINTER_TO_SIZE(data));
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    const std::uint64_t pageId = webkit_web_page_get_id(page);
    auto webView = std::make_shared<WebViewHandle>(pageId);
    extension().pages[pageId] =
        std::make_unique<PageDelegate>(webView, [webView] { return controllerFor(webView); });
    g_signal_connect(page, "console-message-sent", G_CALLBACK(onConsoleMessage), nullptr);
    g_object_weak_ref(G_OBJECT(page), onPageDestroyed, GSIZE_TO_POINTER(pageId));
}

}  // namespace
}  // namespace quillon

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* webExtension,
                                                                               const GVariant* userData) {
    using namespace quillon;
    nlohmann::json init;
    if (userData && g_variant_is_of_type(const_cast<GVariant*>(userData), G_VARIANT_TYPE_STRING))
        init = nlohmann::json::parse(g_variant_get_string(const_cast<GVariant*>(userData), nullptr), nullptr, false);
    if (!init.is_object()) init = nlohmann::json::object();
    extension().startURL = init.value("startURL", "");
    extension().resources = init.value("resources", "");
    // The web process's own executable is the engine's: the bundle comes from the app.
    if (const std::string bundle = init.value("bundle", ""); !bundle.empty()) Bundle::setMain(bundle);

    auto& link = link::LinkClient::shared();
    // Without its link a page process has nothing to stand on, and a link
    // once lost is not made again: the process ends, and the shell gives each
    // window its start page in a new page process with a link of its own,
    // whose objects (status items, menus, panels) are made anew. The loss was
    // logged once.
    link.onLost([](const std::string&) { _exit(EXIT_FAILURE); });
    if (!link.connect(init.value("link", ""), init.value("linkToken", ""))) _exit(EXIT_FAILURE);
    LogFacility::shared().replaceSinks({std::make_shared<link::LinkLogSink>(link)});
    DefaultsStore::setStandard(std::make_shared<LinkDefaultsStore>(link));
    installLinkShellServices(link);
    SoundPlayer::setShared(std::make_shared<CanberraSoundPlayer>());
    // A script that the app evaluates in a window's current script context.
    link.on([](const link::ControllerEvaluate& message) {
        auto controller = WindowControllerHandle::find(message.controller);
        if (controller && controller->jsContext()) controller->jsContext().evaluate(message.script);
    });
    HostLink::listen(link);
    link.on([](const link::ControllerClosed& message) { WindowControllerHandle::forget(message.controller); });

    extension().loadWorld = webkit_script_world_new();
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                     nullptr);
    g_signal_connect(webExtension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
