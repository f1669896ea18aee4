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

// What the isolated world sees of a frame's document, which the page's own
// scripts cannot change there: the document's address and security origin,
// and whether its parent is a trusted document of the same origin (this
// process marks every trusted window in the isolated world).
constexpr const char* kDocumentFacts = R"((function () {
  var facts = { url: document.URL, origin: self.origin, hasParent: parent !== self, parentTrusted: false, parentOrigin: '' };
  if (facts.hasParent) {
    try { facts.parentTrusted = parent.quillonTrusted === true; facts.parentOrigin = String(parent.origin); } catch (e) {}
  }
  return JSON.stringify(facts);
})())";
constexpr const char* kTrustMark = "quillonTrusted";

FrameDocument documentIn(const script::Context& isolated) {
    nlohmann::json facts = nlohmann::json::parse(isolated.evaluate(kDocumentFacts).value.toString(), nullptr, false);
    if (!facts.is_object()) facts = nlohmann::json::object();
    const link::Arguments read(facts);
    return {read.value<std::string>("url", ""), read.value<std::string>("origin", ""), read.value("hasParent", false),
            read.value("parentTrusted", false), read.value<std::string>("parentOrigin", "")};
}

// A trusted context's window.open tells the app that the window it asks for
// is the interface's own: the engine asks the app for the window within the
// call, and the app makes no window that a page asks for otherwise.
constexpr const char* kOpenTellsTheApp = R"((function (engineOpen, opening) {
  Object.defineProperty(window, 'open', { configurable: true, enumerable: true, writable: true,
    value: function open() {
      opening(true);
      try { return engineOpen.apply(this, arguments); } finally { opening(false); }
    } });
}))";

// A click on a link of a trusted frame (the user's or its own script's), or
// a form of it sent to another window (by the user or by script: the form's
// data is put together either way). What targets another window the app
// opens as the interface's own when the engine asks it for a new window; a
// form's fields take the place of its address's query, so the app knows it
// without one. Any other link may take the main frame to its address
// (MainFrameGuard).
constexpr const char* kLinkClicksTellTheApp = R"((function (opening, navigating) {
  function newWindow(element) {
    var base = document.querySelector('base[target]');
    var target = element.getAttribute('target') || (base ? base.getAttribute('target') : '') || '';
    return target !== '' && !/^_(self|parent|top)$/i.test(target);
  }
  addEventListener('click', function (e) {
    var link = e.target && e.target.closest ? e.target.closest('a[href], area[href]') : null;
    if (!link || typeof link.href !== 'string') return;
    if (newWindow(link)) opening(link.href, false);
    else navigating(link.href);
  }, true);
  addEventListener('formdata', function (e) {
    var form = e.target;
    if (!(form instanceof HTMLFormElement) || !newWindow(form)) return;
    var address = new URL(form.action);
    address.search = '';
    address.hash = '';
    opening(address.href, true);
  }, true);
}))";

// The start page's origin may post notifications without asking
// (ShellWebContext). When its page asks all the same, the answer is what the
// engine already says: the engine's own request would go to the app, which
// grants none, since the engine does not tell it which frame asked. As the
// engine's does, the callback has the answer before the promise's takers.
constexpr const char* kNotificationRequestsAnswered = R"((function () {
  if (typeof Notification !== 'function' || typeof Notification.requestPermission !== 'function') return;
  var engineRequest = Notification.requestPermission;
  Object.defineProperty(Notification, 'requestPermission', { configurable: true, enumerable: true, writable: true,
    value: function requestPermission(callback) {
      if (Notification.permission !== 'granted') return engineRequest.apply(this, arguments);
      var answer = Promise.resolve('granted');
      if (typeof callback === 'function') answer.then(function (permission) { callback(permission); });
      return answer;
    } });
})())";

void tellTheAppOfNewWindows(const script::Context& context, const script::Context& isolated, std::uint64_t pageId) {
    script::Value opening = script::Value::function(context, "opening", [pageId](const script::Arguments& arguments) {
        link::LinkClient::shared().call(link::PageOpeningWindow{pageId, arguments[0].toBoolean()});
        return script::Value();
    });
    context.evaluate(kOpenTellsTheApp).value.call({context.global().property("open"), opening});
    script::Value link = script::Value::function(isolated, "opening", [pageId](const script::Arguments& arguments) {
        link::LinkClient::shared().call(link::PageOpeningLink{pageId, arguments[0].toString(), arguments[1].toBoolean()});
        return script::Value();
    });
    script::Value navigating = script::Value::function(isolated, "navigating", [pageId](const script::Arguments& arguments) {
        link::LinkClient::shared().call(link::PageNavigating{pageId, arguments[0].toString()});
        return script::Value();
    });
    isolated.evaluate(kLinkClicksTellTheApp).value.call({link, navigating});
}

// Every frame that finishes loading tells the page's main frame, from a
// listener in the isolated world; drops on trusted frames hand their files to
// Tessiro. No drop navigates: the app refuses what a drop starts.
void watchFrame(const script::Context& isolated, std::uint64_t pageId, bool trusted) {
    script::Value listener = script::Value::function(isolated, "frameLoaded", [pageId](const script::Arguments&) {
        auto page = extension().pages.find(pageId);
        if (page != extension().pages.end())
            Event::triggerEvent("Tessiro.load.complete", page->second->webView()->mainFrameContext());
        return script::Value();
    });
    isolated.global().invoke("addEventListener", {script::Value::string(isolated, "load"), listener});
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

void stopViewportIfNotScrollable(const script::Context& isolated, std::uint64_t pageId) {
    if (!link::LinkClient::shared().call(link::PageContextCall{pageId}).value_or({}).scrollable)
        isolated.evaluate(kViewportStaysPut);
}

// A page of another origin cannot reach the window that opened it, so that
// it never navigates a shell window's main frame (opener.location).
void disownOpener(const script::Context& isolated) { isolated.evaluate("window.opener = null;"); }

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    const std::uint64_t pageId = webkit_web_page_get_id(page);
    auto it = extension().pages.find(pageId);
    if (it == extension().pages.end()) return;
    PageDelegate& delegate = *it->second;
    script::Context context = script::Context::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    script::Context isolated =
        script::Context::adopt(webkit_frame_get_js_context_for_script_world(frame, extension().loadWorld));
    if (!context || !isolated) return;
    // Native objects and page events go only to documents of the start page's
    // origin, by what is in the frame now, never by the address it was asked for.
    const FrameDocument document = documentIn(isolated);
    const bool trusted = isTrustedDocument(extension().startURL, document, extension().resources);
    if (trusted) isolated.global().setProperty(kTrustMark, script::Value::boolean(isolated, true));
    const bool blank = document.url.empty() || document.url.starts_with("about:");
    if (webkit_frame_is_main_frame(frame)) {
        // What the page before this one set up goes with it.
        if (context != delegate.webView()->mainFrameContext()) delegate.retireScriptContexts();
        delegate.webView()->setMainFrameContext(trusted ? context : script::Context());
        if (!trusted && !blank) disownOpener(isolated);
        if (!blank) stopViewportIfNotScrollable(isolated, pageId);
    }
    watchFrame(isolated, pageId, trusted);
    if (!trusted) return;
    tellTheAppOfNewWindows(context, isolated, pageId);
    context.evaluate(kNotificationRequestsAnswered);
    delegate.didCreateJavaScriptContext(context);
}

// Requests of a page whose script set an agent carry it before the engine has it.
gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    auto it = extension().pages.find(webkit_web_page_get_id(page));
    if (it == extension().pages.end() || !it->second->webView()->userAgent()) return FALSE;
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
        soup_message_headers_replace(headers, "User-Agent", it->second->webView()->userAgent()->c_str());
    return FALSE;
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
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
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
