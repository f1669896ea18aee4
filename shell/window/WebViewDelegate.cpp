#include "shell/window/WebViewDelegate.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "platform/Workspace.h"
#include "quillon/core/Logger.h"
#include "shell/window/NavigationGuard.h"
#include "shell/window/NotificationProvider.h"
#include "shell/window/ShellWebContext.h"
#include "shell/window/WindowController.h"

namespace quillon {
namespace {
std::map<std::uint64_t, WebViewDelegate*>& delegatesByPage() {
    static std::map<std::uint64_t, WebViewDelegate*> delegates;
    return delegates;
}

constexpr WebKitContextMenuAction kRemovedActions[] = {
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
    WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
    WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
    WEBKIT_CONTEXT_MENU_ACTION_STOP,
    WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
};

GtkWindow* windowOf(WebKitWebView* webView) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(webView));
    return gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

// A modal warning panel for a script's dialog, answered when a button is
// pressed. No nested main loop waits for it: the program can end (SIGTERM,
// the session's end) while it is open, and the panel goes with it.
void showPanel(WebKitWebView* webView, WebKitScriptDialog* dialog, const std::vector<std::pair<const char*, int>>& buttons) {
    GtkWidget* panel = gtk_message_dialog_new(windowOf(webView), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                              GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
    for (const auto& [label, response] : buttons) gtk_dialog_add_button(GTK_DIALOG(panel), label, response);
    gtk_dialog_set_default_response(GTK_DIALOG(panel), buttons.front().second);
    g_object_set_data_full(G_OBJECT(panel), "dialog", webkit_script_dialog_ref(dialog),
                           reinterpret_cast<GDestroyNotify>(webkit_script_dialog_unref));
    g_signal_connect(panel, "response", G_CALLBACK(+[](GtkDialog* panel, int response, gpointer) {
                         auto* dialog = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(panel), "dialog"));
                         if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                             webkit_script_dialog_confirm_set_confirmed(dialog, response == 1000);
                         webkit_script_dialog_close(dialog);
                         gtk_widget_destroy(GTK_WIDGET(panel));
                     }),
                     nullptr);
    gtk_widget_show(panel);
}
}  // namespace

WebViewDelegate::WebViewDelegate(WebKitWebView* webView)
    : webView_(webView), pageId_(webkit_web_view_get_page_id(webView)) {
    delegatesByPage()[pageId_] = this;
    // The web view may go before the delegate (with its window).
    g_object_add_weak_pointer(G_OBJECT(webView), reinterpret_cast<gpointer*>(&webView_));
    g_signal_connect(webView, "script-dialog", G_CALLBACK(onScriptDialog), this);
    g_signal_connect(webView, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
    g_signal_connect(webView, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(webView, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(webView, "ready-to-show", G_CALLBACK(onReadyToShow), this);
    g_signal_connect(webView, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(webView, "show-notification", G_CALLBACK(onShowNotification), this);
    g_signal_connect(webView, "permission-request", G_CALLBACK(onPermissionRequest), this);
    g_signal_connect(webView, "drag-data-received", G_CALLBACK(onDragDataReceived), this);
    g_signal_connect(webView, "drag-motion", G_CALLBACK(onDragMotion), this);
    g_signal_connect(webView, "drag-drop", G_CALLBACK(onDragDrop), this);
    g_signal_connect(webView, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(webView, "key-press-event", G_CALLBACK(onKeyPress), this);
    g_signal_connect(webView, "key-release-event", G_CALLBACK(onKeyRelease), this);
    g_signal_connect(webView, "focus-out-event", G_CALLBACK(onFocusOut), this);
    g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), this);
}

WebViewDelegate::~WebViewDelegate() {
    delegatesByPage().erase(pageId_);
    g_clear_object(&drag_);
    if (webView_) {
        g_signal_handlers_disconnect_by_data(webView_, this);
        g_object_remove_weak_pointer(G_OBJECT(webView_), reinterpret_cast<gpointer*>(&webView_));
    }
}

void WebViewDelegate::webProcessEnded() {
    newWindows_.reset();
    mainFrame_.reset();
    dropGuard_.reset();
    draggedFiles_.clear();
}

WebViewDelegate* WebViewDelegate::forPage(std::uint64_t pageId) {
    auto it = delegatesByPage().find(pageId);
    return it == delegatesByPage().end() ? nullptr : it->second;
}

void WebViewDelegate::installLinkHandlers(link::LinkServer& link) {
    // A new script context of a page: which controller it works for, the
    // plugin globals to make for it, and whether its viewport scrolls (its
    // own window's setting, also when the delegate already works for a
    // window the page opened).
    link.handle([](const link::PageContextCall& call, link::Peer) {
        auto own = WindowController::forPage(call.page);
        link::PageContext reply;
        reply.scrollable = !own || own->scrollable();
        WebViewDelegate* delegate = forPage(call.page);
        if (auto controller = delegate ? delegate->windowController() : nullptr) {
            reply.controller = controller->identifier();
            reply.plugins = controller->pluginsMap();
        }
        return reply;
    });
    // The page handles a drop: the files of the drag, once.
    link.handle([](const link::PageDrop& call, link::Peer) {
        WebViewDelegate* delegate = forPage(call.page);
        if (!delegate) return link::Texts{};
        link::Texts files = std::move(delegate->draggedFiles_);
        delegate->draggedFiles_.clear();
        return files;
    });
    // A trusted context of the page is inside window.open (or has left it):
    // the window that the engine asks for meanwhile is the interface's own.
    link.handle([](const link::PageOpeningWindow& call, link::Peer) {
        if (WebViewDelegate* delegate = forPage(call.page)) delegate->newWindows_.setTrustedOpening(call.opening);
        return true;
    });
    // A trusted frame's link or form that targets another window was clicked or sent.
    link.handle([](const link::PageOpeningLink& call, link::Peer) {
        WebViewDelegate* delegate = forPage(call.page);
        if (delegate && call.form) delegate->newWindows_.trustedFormSent(call.url);
        else if (delegate) delegate->newWindows_.trustedLinkClicked(call.url);
        return true;
    });
    // A trusted frame's link was clicked: the main frame may go to its address.
    link.handle([](const link::PageNavigating& call, link::Peer) {
        if (WebViewDelegate* delegate = forPage(call.page)) delegate->mainFrame_.asked(call.url);
        return true;
    });
    link.handle([](const link::Log& call, link::Peer) {
        switch (call.level) {
        case Logger::Error: Logger::error(call.message); break;  // returns once the sinks have it
        case Logger::Warning: Logger::warning(call.message); break;
        case Logger::Info: Logger::info(call.message); break;
        case Logger::Debug: Logger::debug(call.message); break;
        default: Logger::verbose(call.message); break;
        }
        return true;
    });
}

gboolean WebViewDelegate::onScriptDialog(WebKitWebView* webView, WebKitScriptDialog* dialog, gpointer) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        showPanel(webView, dialog, {{"OK", 1000}});
        return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        showPanel(webView, dialog, {{"Yes", 1000}, {"No", 1001}});
        return TRUE;
    default:
        return FALSE;
    }
}

gboolean WebViewDelegate::onRunFileChooser(WebKitWebView* webView, WebKitFileChooserRequest* request, gpointer) {
    GtkFileChooserNative* panel =
        gtk_file_chooser_native_new(nullptr, windowOf(webView), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), webkit_file_chooser_request_get_select_multiple(request));
    g_object_set_data_full(G_OBJECT(panel), "request", g_object_ref(request), g_object_unref);
    g_signal_connect(panel, "response", G_CALLBACK(+[](GtkNativeDialog* panel, int response, gpointer) {
                         auto* request = WEBKIT_FILE_CHOOSER_REQUEST(g_object_get_data(G_OBJECT(panel), "request"));
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(panel));
                             std::vector<const gchar*> names;
                             for (GSList* f = files; f; f = f->next) names.push_back(static_cast<gchar*>(f->data));
                             names.push_back(nullptr);
                             webkit_file_chooser_request_select_files(request, names.data());
                             g_slist_free_full(files, g_free);
                         } else {
                             webkit_file_chooser_request_cancel(request);
                         }
                         g_object_unref(panel);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
    return TRUE;
}

bool WebViewDelegate::filterContextMenu(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> removed;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(entry);
        for (auto gone : kRemovedActions)
            if (action == gone) removed.push_back(entry);
    }
    for (auto* entry : removed) webkit_context_menu_remove(menu, entry);
    return webkit_context_menu_get_n_items(menu) > 0;
}

gboolean WebViewDelegate::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) {
    return filterContextMenu(menu) ? FALSE : TRUE;
}

GtkWidget* WebViewDelegate::onCreate(WebKitWebView* webView, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebViewDelegate*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) ?: "";
    if (!self->newWindows_.mayCreateWindow(uri)) return nullptr;
    if (!WindowController::mayOpenAnother()) {
        Logger::warning("Too many windows open; new window refused: %@", uri);
        return nullptr;
    }
    // The new window has its own delegate, working for its own controller;
    // this page's later contexts stay with this window.
    auto controller = WindowController::initWithRequest(request, webView);
    return controller->webView() ? GTK_WIDGET(controller->webView()) : nullptr;
}

void WebViewDelegate::onReadyToShow(WebKitWebView* webView, gpointer) {
    // The view that asks to be shown is the new window's own.
    if (auto* delegate = forPage(webkit_web_view_get_page_id(webView)))
        if (auto controller = delegate->windowController()) controller->showWindow();
}

gboolean WebViewDelegate::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    if (NavigationGuard::refuse(decision, type)) return TRUE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The main frame's next document, whatever navigation or history move
        // brought it: the interface is left only for an address asked for.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)) ?: "";
        if (static_cast<WebViewDelegate*>(data)->mainFrame_.mayShow(uri, ShellWebContext::shared().isTrustedURL(uri)))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return onDecideNavigation(static_cast<WebViewDelegate*>(data), decision, type);
}

gboolean WebViewDelegate::onDecideNavigation(WebViewDelegate* self, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) ?: "";
    // No drop navigates, onto whatever element of whatever frame it fell.
    if (self->dropGuard_.startedByDrop(uri)) {
        Logger::warning("Navigation by a drop refused: %@", uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // A link or form that targets a new window opens in the default
    // application, under the rules of its frame; the page stays and no shell
    // window is made. (A script's window.open() asks for a window with "create".)
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    const bool form = kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED || kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    if (self->newWindows_.mayOpenInDefaultApplication(uri, webkit_navigation_action_is_user_gesture(action), form))
        Workspace::shared().openURL(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean WebViewDelegate::onShowNotification(WebKitWebView* webView, WebKitNotification* notification, gpointer) {
    // Permission is granted by origin, and all file pages share one: a page
    // that is not trusted never posts.
    const char* uri = webkit_web_view_get_uri(webView);
    if (!ShellWebContext::shared().isTrustedURL(uri ? uri : "")) {
        webkit_notification_close(notification);
        return TRUE;
    }
    // The provider is the one of the controller that owns this web view.
    for (auto& controller : WindowController::all()) {
        if (controller->webView() != webView || !controller->notificationProvider()) continue;
        controller->notificationProvider()->showNotification(notification);
        return TRUE;
    }
    return FALSE;
}

namespace {
// An address as the engine writes it, which is how its navigations carry it.
std::string asTheEngineWritesIt(const std::string& address) {
    WebKitURIRequest* request = webkit_uri_request_new(address.c_str());
    std::string written = webkit_uri_request_get_uri(request) ?: "";
    g_object_unref(request);
    return written;
}

// The first line of a browser's link (address, line feed, title).
std::string firstLine(GtkSelectionData* data) {
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (!bytes || length <= 0) return {};
    const std::string text(reinterpret_cast<const char*>(bytes), length);
    return text.substr(0, text.find_first_of("\r\n"));
}
}  // namespace

void WebViewDelegate::onDragDataReceived(GtkWidget* widget, GdkDragContext* context, int x, int y,
                                         GtkSelectionData* data, guint info, guint time, gpointer self) {
    // Runs before the web view's own handler, which hands the data to the
    // page process: what passes here is all that the engine gets of the drag.
    auto* delegate = static_cast<WebViewDelegate*>(self);
    if (delegate->passing_) return;  // the filtered data, sent on below
    GdkAtom target = gtk_selection_data_get_target(data);
    // Plain text, for text fields: the engine never loads or runs it.
    if (gtk_targets_include_text(&target, 1)) return;
    // The received data belongs to GTK's drag code: the web view gets a
    // filtered copy in its place, through the same signal.
    GtkSelectionData* filtered = gtk_selection_data_copy(data);
    std::vector<std::string> refused;
    if (gtk_targets_include_uri(&target, 1)) {
        std::vector<std::string> uris;
        if (gchar** list = gtk_selection_data_get_uris(data)) {
            for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
            g_strfreev(list);
        }
        DropGuard::Files files = DropGuard::filesOf(uris);
        std::vector<std::string> written;
        std::vector<gchar*> kept;
        for (auto& address : files.addresses) {
            written.push_back(asTheEngineWritesIt(address));
            kept.push_back(address.data());
        }
        kept.push_back(nullptr);
        delegate->draggedFiles_ = std::move(files.paths);
        delegate->dropGuard_.handedOver(written);
        refused = std::move(files.refused);
        if (kept.size() == 1 || !gtk_selection_data_set_uris(filtered, kept.data()))
            gtk_selection_data_set(filtered, gtk_selection_data_get_data_type(data), 8, nullptr, 0);
    } else {
        // A browser's link, markup, another page's own data: none of it is
        // the engine's to load or run.
        gchar* name = gdk_atom_name(target);
        if (g_strcmp0(name, "_NETSCAPE_URL") == 0) refused.push_back(firstLine(data));
        g_free(name);
        gtk_selection_data_set(filtered, gtk_selection_data_get_data_type(data), 8, nullptr, 0);
    }
    // Once a drag: it offers an address as a link and in its URI list.
    for (const auto& address : refused)
        if (!address.empty() && delegate->refusedOfDrag_.insert(address).second)
            Logger::warning("Dropped address refused: %@", address);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    delegate->passing_ = true;
    g_signal_emit_by_name(widget, "drag-data-received", context, x, y, filtered, info, time);
    delegate->passing_ = false;
    gtk_selection_data_free(filtered);
}

gboolean WebViewDelegate::onDragMotion(GtkWidget*, GdkDragContext* context, int, int, guint, gpointer data) {
    auto* self = static_cast<WebViewDelegate*>(data);
    // Before the web view's own handler, which asks for a new drag's data:
    // the files of an earlier drag are not this one's.
    if (context != self->drag_) {
        g_set_object(&self->drag_, context);
        self->draggedFiles_.clear();
        self->refusedOfDrag_.clear();
    }
    self->dropGuard_.moved();
    return FALSE;
}

gboolean WebViewDelegate::onDragDrop(GtkWidget*, GdkDragContext*, int, int, guint, gpointer self) {
    // Before the web view's own handler, which has the page process perform the drop.
    static_cast<WebViewDelegate*>(self)->dropGuard_.dropped();
    return FALSE;
}

gboolean WebViewDelegate::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    // A double click adds an event of its own to its second press.
    if (event->type == GDK_BUTTON_PRESS) static_cast<WebViewDelegate*>(self)->newWindows_.buttonPressed();
    return FALSE;
}

gboolean WebViewDelegate::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
    static_cast<WebViewDelegate*>(self)->newWindows_.keyPressed(event->hardware_keycode);
    return FALSE;
}

gboolean WebViewDelegate::onKeyRelease(GtkWidget*, GdkEventKey* event, gpointer self) {
    static_cast<WebViewDelegate*>(self)->newWindows_.keyReleased(event->hardware_keycode);
    return FALSE;
}

gboolean WebViewDelegate::onFocusOut(GtkWidget*, GdkEventFocus*, gpointer self) {
    static_cast<WebViewDelegate*>(self)->newWindows_.keyboardLost();
    return FALSE;
}

void WebViewDelegate::onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(webView);
    static_cast<WebViewDelegate*>(self)->mainFrame_.committed(ShellWebContext::shared().isTrustedURL(uri ? uri : ""));
}

gboolean WebViewDelegate::onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The start page's origin was allowed up front, and its pages' own
    // requests are answered in the page process; the engine does not say
    // which frame asks here, so nobody else is asked for.
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
    webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace quillon
