#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/link/Link.h"
#include "shell/window/DropGuard.h"
#include "shell/window/MainFrameGuard.h"
#include "shell/window/NewWindowPolicy.h"

namespace quillon {

class WindowController;

// The app-side answers to a shell web view: native panels (file chooser,
// alert, confirm), the context menu, storage quota, window requests of page
// scripts, links that target a new window (NewWindowPolicy), drops
// (DropGuard), and web notifications. The script objects of the page are set
// up on the page side, which asks here which window controller a page works
// for: always its own window's, also after its script opened a window.
class WebViewDelegate {
public:
    explicit WebViewDelegate(WebKitWebView* webView);
    ~WebViewDelegate();
    WebViewDelegate(const WebViewDelegate&) = delete;
    WebViewDelegate& operator=(const WebViewDelegate&) = delete;

    // The controller of this delegate's own window.
    std::shared_ptr<WindowController> windowController() const { return windowController_.lock(); }
    void setWindowController(const std::shared_ptr<WindowController>& controller) { windowController_ = controller; }

    // The delegate of a web view by the id of its page (as the page process knows it).
    static WebViewDelegate* forPage(std::uint64_t pageId);
    // The link calls by which the page side learns its controller.
    static void installLinkHandlers(link::LinkServer& link);

    // The page process ended: what its pages were given or said (a window.open
    // under way, a clicked link, an address asked for, a press of a key, a
    // drag) goes with it.
    void webProcessEnded();

    // Leaves out the default items that open, download or copy links, images
    // and frames, and the navigation items. False when no item is left.
    static bool filterContextMenu(WebKitContextMenu* menu);

private:
    static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self);
    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void onReadyToShow(WebKitWebView*, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    static gboolean onShowNotification(WebKitWebView*, WebKitNotification* notification, gpointer self);
    static void onDragDataReceived(GtkWidget*, GdkDragContext*, int, int, GtkSelectionData* data, guint, guint,
                                   gpointer self);
    static gboolean onDragMotion(GtkWidget*, GdkDragContext*, int, int, guint, gpointer self);
    static gboolean onDragDrop(GtkWidget*, GdkDragContext*, int, int, guint, gpointer self);
    static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean onKeyRelease(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean onFocusOut(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean onDecideNavigation(WebViewDelegate* self, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type);
    static void onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self);
    static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);

    WebKitWebView* webView_;
    std::uint64_t pageId_;
    std::weak_ptr<WindowController> windowController_;
    // The files of the drag over the web view, taken by the page when it handles the drop.
    std::vector<std::string> draggedFiles_;
    GdkDragContext* drag_ = nullptr;  // the drag over the view (a reference kept)
    bool passing_ = false;            // the drag's data, filtered, is on its way to the web view
    std::set<std::string> refusedOfDrag_;  // the addresses of the drag refused (and logged) so far
    DropGuard dropGuard_;
    NewWindowPolicy newWindows_;
    MainFrameGuard mainFrame_;
};

}  // namespace quillon
