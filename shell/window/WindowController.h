#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/common/WebConfig.h"

namespace quillon {

class DraggableView;
class NotificationProvider;
class WebViewDelegate;

// One shell window: a window and its web view from the interface file
// "MainWindow", the web view configured while the window loads, the page's
// plugin map and settings from the web configuration.
class WindowController : public std::enable_shared_from_this<WindowController> {
public:
    ~WindowController();

    // A window for a start page: the text is resolved against the resources
    // folder. The main window (no related view) keeps its frame in the
    // defaults under "TessiroWindow"; a window that a page opens shares the
    // related view's page process and keeps no frame.
    static std::shared_ptr<WindowController> initWithURL(const std::string& url,
                                                         WebKitWebView* relatedView = nullptr);
    // A window for a request, which a trusted context chose. With a related
    // view (a window that a trusted page's script asked for) the new web view
    // shares that view's page process and WebKit loads the request into it
    // itself.
    static std::shared_ptr<WindowController> initWithRequest(WebKitURIRequest* request,
                                                             WebKitWebView* relatedView = nullptr);

    // Whether pages may have one more window open: the windows that pages
    // opened (every window but the main one) are bounded.
    static bool mayOpenAnother();

    // Every controller whose window is open.
    static std::vector<std::shared_ptr<WindowController>> all();
    static std::shared_ptr<WindowController> withIdentifier(std::uint64_t identifier);

    std::uint64_t identifier() const { return identifier_; }
    GtkWindow* window() const { return window_; }
    WebKitWebView* webView() const { return webView_; }
    WebViewDelegate* webViewDelegate() const { return webViewDelegate_.get(); }
    NotificationProvider* notificationProvider() const { return notificationProvider_.get(); }
    const std::optional<std::string>& url() const { return url_; }
    // Page global name to class name, and the whole configuration object.
    const std::map<std::string, std::string>& pluginsMap() const { return pluginsMap_; }
    const nlohmann::json& settings() const { return config_.settings(); }
    // False when the window's settings stop its page's viewport from scrolling.
    bool scrollable() const { return scrollable_; }
    // The open window whose web view shows the page with this identifier.
    static std::shared_ptr<WindowController> forPage(std::uint64_t pageId);

    void windowDidLoad();
    void awakeFromNib();
    // Applies the configuration's "window" settings (main window only).
    void setWindowParams();
    void showWindow();
    // Evaluates a script in the page's current script context (jsContext),
    // later, on the page process's side; the app never waits for it.
    void evaluateInJsContext(const std::string& script) const;
    // Brings the window to the front as the key window.
    void makeKeyAndOrderFront();

    DraggableView* draggableView() const { return draggableView_.get(); }

private:
    WindowController();
    bool loadWindow(WebKitWebView* relatedView);
    void setFrameAutosaveName(const std::string& name);
    void saveFrame();
    static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer self);
    static void onDestroy(GtkWidget*, gpointer self);
    static void onClose(WebKitWebView*, gpointer self);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    // Closes the window once the signal that asks for it is over.
    void closeLater();
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);

    std::uint64_t identifier_;
    GtkWindow* window_ = nullptr;
    GtkOverlay* content_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    std::unique_ptr<WebViewDelegate> webViewDelegate_;
    std::unique_ptr<NotificationProvider> notificationProvider_;
    std::unique_ptr<DraggableView> draggableView_;
    std::optional<std::string> url_;
    WebConfig config_;
    std::map<std::string, std::string> pluginsMap_;
    // The address that a trusted context chose for the window (the configured
    // start page, Tessiro.Window.open's, a trusted window.open's): the one
    // that a dead page process has the window reload.
    std::string startPage_;
    std::string frameAutosaveName_;
    guint saveFrameSource_ = 0;
    gint64 lastReload_ = 0;  // when a dead page process last had this window reload
    bool scrollable_ = true;
};

// The start page text resolved against the resources folder's file URL; an
// absolute URL stays as it is. Empty when the text is no URL reference.
std::optional<std::string> resolveAgainstResources(const std::string& reference);

}  // namespace quillon
