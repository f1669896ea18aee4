#include "shell/window/WindowController.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>

#include "platform/DefaultsStore.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"
#include "shell/window/DraggableView.h"
#include "shell/window/NotificationProvider.h"
#include "shell/window/ObjectHost.h"
#include "shell/window/ShellWebContext.h"
#include "shell/window/TessiroManager.h"
#include "shell/window/WebViewDelegate.h"

namespace quillon {
namespace {
std::vector<std::shared_ptr<WindowController>>& openControllers() {
    static std::vector<std::shared_ptr<WindowController>> controllers;
    return controllers;
}

std::atomic<std::uint64_t> lastIdentifier{0};

constexpr const char* kStyle =
    "window.quillon-window-alpha { background-color: rgba(0,0,0,%g); }"
    "headerbar.quillon-window-controls { background: none; border: none; box-shadow: none;"
    " min-height: 0; padding: 6px; }";

void addStyle(GtkWidget* widget, const std::string& css, const char* styleClass) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(widget), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), styleClass);
    g_object_unref(provider);
}

// The most windows that pages (window.open, Tessiro.Window.open) may have open
// at once: a page that opens windows in a loop cannot exhaust the machine.
constexpr std::size_t kMostPageWindows = 10;

// A title bar set on a window clears the window's title: the title stays.
void setTitlebarKeepingTitle(GtkWindow* window, GtkWidget* titlebar) {
    const gchar* current = gtk_window_get_title(window);
    const std::string title = current ? current : "";
    gtk_window_set_titlebar(window, titlebar);
    if (!title.empty()) gtk_window_set_title(window, title.c_str());
}

// A WebKit feature by its identifier; features this WebKit lacks are left alone.
void setFeatureEnabled(WebKitSettings* settings, const char* identifier, bool enabled) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
            webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
    webkit_feature_list_unref(features);
}
// The web engine paints nothing into a part of its view that is redrawn
// alone, as a part is when a menu or another window over it goes away and no
// compositor kept the image beneath (an X11 desktop without one). Such a
// redraw is followed at once by one of the whole view, which it paints right.
gboolean repaintWholeView(GtkWidget* view, cairo_t* cr, gpointer) {
    GdkRectangle clip;
    if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
    const bool whole = clip.x <= 0 && clip.y <= 0 && clip.x + clip.width >= gtk_widget_get_allocated_width(view) &&
                       clip.y + clip.height >= gtk_widget_get_allocated_height(view);
    if (!whole) gtk_widget_queue_draw(view);
    return FALSE;
}

}  // namespace

std::optional<std::string> resolveAgainstResources(const std::string& reference) {
    gchar* base = g_filename_to_uri((Bundle::main()->resourcesPath().string() + "/").c_str(), nullptr, nullptr);
    if (!base) return std::nullopt;
    gchar* resolved = g_uri_resolve_relative(base, reference.c_str(), G_URI_FLAGS_NONE, nullptr);
    g_free(base);
    if (!resolved) return std::nullopt;
    std::string result = resolved;
    g_free(resolved);
    return result;
}

WindowController::WindowController() : identifier_(++lastIdentifier) {}

WindowController::~WindowController() {
    if (saveFrameSource_) g_source_remove(saveFrameSource_);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

std::vector<std::shared_ptr<WindowController>> WindowController::all() { return openControllers(); }

std::shared_ptr<WindowController> WindowController::forPage(std::uint64_t pageId) {
    for (auto& controller : openControllers())
        if (controller->webView() && webkit_web_view_get_page_id(controller->webView()) == pageId) return controller;
    return nullptr;
}

std::shared_ptr<WindowController> WindowController::withIdentifier(std::uint64_t identifier) {
    for (auto& controller : openControllers())
        if (controller->identifier() == identifier) return controller;
    return nullptr;
}

bool WindowController::mayOpenAnother() {
    const auto main = TessiroManager::shared().windowController();
    std::size_t opened = 0;
    for (const auto& controller : openControllers())
        if (controller != main) ++opened;
    return opened < kMostPageWindows;
}

std::shared_ptr<WindowController> WindowController::initWithURL(const std::string& url, WebKitWebView* relatedView) {
    std::shared_ptr<WindowController> controller(new WindowController());
    controller->url_ = resolveAgainstResources(url);
    if (controller->url_) controller->startPage_ = *controller->url_;
    if (controller->loadWindow(relatedView)) {
        if (!relatedView) controller->setFrameAutosaveName("TessiroWindow");
        openControllers().push_back(controller);
    }
    return controller;
}

std::shared_ptr<WindowController> WindowController::initWithRequest(WebKitURIRequest* request,
                                                                    WebKitWebView* relatedView) {
    std::shared_ptr<WindowController> controller(new WindowController());
    if (!controller->loadWindow(relatedView)) return controller;
    openControllers().push_back(controller);
    if (!relatedView && request) webkit_web_view_load_request(controller->webView_, request);
    if (request) controller->startPage_ = webkit_uri_request_get_uri(request);
    return controller;
}

bool WindowController::loadWindow(WebKitWebView* relatedView) {
    auto file = Bundle::main()->pathForResource("MainWindow", "ui");
    if (!file) return false;
    g_type_ensure(WEBKIT_TYPE_WEB_VIEW);
    GtkBuilder* builder = gtk_builder_new();
    gtk_builder_expose_object(builder, "webContext", G_OBJECT(ShellWebContext::shared().context()));
    // A window that a page asked for gets a web view related to the asking
    // one, so that every shell window lives in the one page process.
    const gchar* mainObjects[] = {"window", "titlebar", "webView", nullptr};
    const gchar* windowOnly[] = {"window", "titlebar", nullptr};
    GError* error = nullptr;
    if (!gtk_builder_add_objects_from_file(builder, file->c_str(),
                                           const_cast<gchar**>(relatedView ? windowOnly : mainObjects), &error)) {
        if (error) g_error_free(error);
        g_object_unref(builder);
        return false;
    }
    window_ = GTK_WINDOW(gtk_builder_get_object(builder, "window"));
    content_ = GTK_OVERLAY(gtk_builder_get_object(builder, "content"));
    if (GObject* titlebar = gtk_builder_get_object(builder, "titlebar"); window_ && GTK_IS_WIDGET(titlebar))
        setTitlebarKeepingTitle(window_, GTK_WIDGET(titlebar));
    // The related view lends its page process only: settings and user
    // content (the user agent, "scrollable") stay each window's own.
    if (relatedView) {
        WebKitSettings* settings = webkit_settings_new();
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relatedView, "settings", settings,
                                                "user-content-manager", content, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
    } else {
        webView_ = WEBKIT_WEB_VIEW(gtk_builder_get_object(builder, "webView"));
    }
    if (!window_ || !content_ || !webView_) {
        window_ = nullptr;
        webView_ = nullptr;
        g_object_unref(builder);
        return false;
    }
    gtk_container_add(GTK_CONTAINER(content_), GTK_WIDGET(webView_));
    gtk_widget_show(GTK_WIDGET(webView_));
    g_object_unref(builder);
    addMainMenuKeys(window_);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(webView_, "close", G_CALLBACK(onClose), this);
    g_signal_connect(webView_, "draw", G_CALLBACK(repaintWholeView), nullptr);
    g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);
    awakeFromNib();
    windowDidLoad();
    return true;
}

void WindowController::awakeFromNib() {
    // Local storage lives in the web context (ShellWebContext), made before the first web view.
    config_ = WebConfig::read(TessiroManager::shared().configPath());
    pluginsMap_ = config_.plugins();

    WebKitSettings* settings = webkit_web_view_get_settings(webView_);
    webkit_settings_set_enable_html5_local_storage(settings, TRUE);
    webkit_settings_set_enable_html5_database(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, TRUE);
    // The interface's file pages script each other's frames and read their
    // sibling files and http servers, as in the legacy web view. No frame of a
    // shell window ever shows a file outside the interface (NavigationGuard).
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, TRUE);
    // Page scripts may ask for windows (window.open) without a click, as the
    // legacy web view let them.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_user_agent_with_application_details(settings, "Tessiro", nullptr);
    // A page is never kept for going back: its objects and callbacks go with
    // its script context, so a page shown again loads afresh.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Hidden windows (closed to the tray) keep their pages' timers at full
    // rate: the interface polls its status while hidden.
    setFeatureEnabled(settings, "HiddenPageDOMTimerThrottling", false);

    webViewDelegate_ = std::make_unique<WebViewDelegate>(webView_);
    webViewDelegate_->setWindowController(shared_from_this());

    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(webView_, &clear);
    notificationProvider_ = std::make_unique<NotificationProvider>();
}

void WindowController::windowDidLoad() {
    if (url_) webkit_web_view_load_uri(webView_, url_->c_str());
}

void WindowController::setFrameAutosaveName(const std::string& name) {
    frameAutosaveName_ = name;
    if (auto stored = DefaultsStore::standard().value(name); stored && stored->is_object()) {
        auto number = [&](const char* key) { return stored->value(key, nlohmann::json()).is_number(); };
        if (number("x") && number("y")) gtk_window_move(window_, (*stored)["x"].get<int>(), (*stored)["y"].get<int>());
        if (number("width") && number("height"))
            gtk_window_resize(window_, std::max(1, (*stored)["width"].get<int>()),
                              std::max(1, (*stored)["height"].get<int>()));
    }
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
}

gboolean WindowController::onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WindowController*>(data);
    // Moves and resizes come in bursts: keep the frame once they settle.
    if (self->saveFrameSource_) g_source_remove(self->saveFrameSource_);
    self->saveFrameSource_ = g_timeout_add(
        300,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<WindowController*>(data);
            self->saveFrameSource_ = 0;
            self->saveFrame();
            return G_SOURCE_REMOVE;
        },
        self);
    return FALSE;
}

void WindowController::saveFrame() {
    if (!window_ || frameAutosaveName_.empty() || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &width, &height);
    DefaultsStore::standard().setValue(frameAutosaveName_, {{"x", x}, {"y", y}, {"width", width}, {"height", height}});
}

void WindowController::onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowController*>(data);
    if (self->saveFrameSource_) {
        g_source_remove(self->saveFrameSource_);
        self->saveFrameSource_ = 0;
    }
    self->window_ = nullptr;
    self->webView_ = nullptr;
    self->content_ = nullptr;
    ShellWebContext::shared().link().post(link::ControllerClosed{self->identifier_});
    auto& open = openControllers();
    auto it = std::find_if(open.begin(), open.end(), [&](auto& c) { return c.get() == self; });
    if (it != open.end()) {
        auto keep = *it;  // the controller goes after this handler, not inside it
        open.erase(it);
        g_idle_add(
            [](gpointer data) -> gboolean {
                delete static_cast<std::shared_ptr<WindowController>*>(data);
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<WindowController>(std::move(keep)));
    }
}

void WindowController::onClose(WebKitWebView*, gpointer data) {
    // A page's window.close() closes a window that a page opened; the main
    // window stays.
    auto* self = static_cast<WindowController*>(data);
    auto main = TessiroManager::shared().windowController();
    if (main.get() != self) self->closeLater();
}

void WindowController::closeLater() {
    if (!window_) return;
    // Not inside the web view's own signal: the window goes once it is over.
    g_idle_add(
        [](gpointer window) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(window));
            g_object_unref(window);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window_));
}

gboolean WindowController::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    // The engine's own error page would show the failing address as markup,
    // in a document that claims that address: no failed load shows anything.
    const bool refused = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                         g_error_matches(error, WEBKIT_POLICY_ERROR,
                                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    if (!refused) Logger::warning("Loading %@ failed: %@", uri ? uri : "", error ? error->message : "");
    return TRUE;
}

void WindowController::onWebProcessTerminated(WebKitWebView* webView, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
    // Every window shares the page process: each one gets its start page
    // back, the address that a trusted context chose for it. What the dead
    // process's pages were allowed goes with them, before the next one loads.
    auto* self = static_cast<WindowController*>(data);
    if (self->webViewDelegate_) self->webViewDelegate_->webProcessEnded();
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was terminated";
    if (self->startPage_.empty()) {
        Logger::error("The web process %s; a window without a start page closes", why);
        self->closeLater();
        return;
    }
    // A page that takes the process down as soon as it loads is not loaded
    // over and over.
    const gint64 now = g_get_monotonic_time();
    if (self->lastReload_ && now - self->lastReload_ < 5 * G_USEC_PER_SEC) {
        Logger::error("The web process %s again; %s is not reloaded", why, self->startPage_);
        return;
    }
    self->lastReload_ = now;
    Logger::error("The web process %s; reloading %s", why, self->startPage_);
    webkit_web_view_load_uri(webView, self->startPage_.c_str());
}

void WindowController::setWindowParams() {
    const WindowSettings params = config_.window();
    if (!window_) return;

    SizeLimit minimum, maximum;
    if (auto size = params.minSize()) minimum = {{static_cast<int>(size->first), static_cast<int>(size->second)}};
    if (auto size = params.maxSize()) maximum = {{static_cast<int>(size->first), static_cast<int>(size->second)}};
    if (minimum || maximum) setSizeLimits(window_, minimum, maximum);
    if (params.opaque && !*params.opaque) {
        // A window that is not opaque lets what is behind it show through its clear parts.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_))))
            gtk_widget_set_visual(GTK_WIDGET(window_), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }
    if (params.alpha) {
        char css[512];
        g_snprintf(css, sizeof css, kStyle, std::clamp(*params.alpha, 0.0, 1.0));
        addStyle(GTK_WIDGET(window_), css, "quillon-window-alpha");
    }
    // The page process stops the viewport of this window's main frame: a
    // user style sheet would also reach the windows its page opens, which
    // share its user content.
    if (params.scrollable && !*params.scrollable) scrollable_ = false;
    if (!params.titlebar.visible) {
        // No title bar: the content spans the whole window and the window's
        // buttons float over its top-left corner without a title.
        GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_size_request(none, -1, 0);
        setTitlebarKeepingTitle(window_, none);
        GtkWidget* controls = gtk_header_bar_new();
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(controls), TRUE);
        gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(controls), "close,minimize,maximize:");
        gtk_widget_set_halign(controls, GTK_ALIGN_START);
        gtk_widget_set_valign(controls, GTK_ALIGN_START);
        char css[512];
        g_snprintf(css, sizeof css, kStyle, 1.0);
        addStyle(controls, css, "quillon-window-controls");
        if (params.titlebar.draggable) {
            draggableView_ = std::make_unique<DraggableView>(window_, params.titlebar.height);
            gtk_overlay_add_overlay(content_, draggableView_->widget());
        }
        gtk_overlay_add_overlay(content_, controls);
        gtk_widget_show_all(controls);
    } else if (params.titlebar.draggable) {
        draggableView_ = std::make_unique<DraggableView>(window_, params.titlebar.height);
        gtk_overlay_add_overlay(content_, draggableView_->widget());
    }
    if (params.title) gtk_window_set_title(window_, params.title->c_str());
    // The frame as the page counts it, once the title bar is settled: its
    // bottom-left corner stays.
    ScreenFrame frame = pageFrameFromGtk(windowRect(window_), primaryScreenGeometry());
    if (params.width) frame.width = *params.width;
    if (params.height) frame.height = *params.height;
    GdkRectangle rect = gtkRectFromPageFrame(frame, primaryScreenGeometry());
    rect.width = std::max(1, rect.width);
    rect.height = std::max(1, rect.height);
    if (params.centered()) {
        GdkRectangle area{};
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ?: gdk_display_get_monitor(display, 0))
            gdk_monitor_get_workarea(monitor, &area);
        rect.x = area.x + (area.width - rect.width) / 2;
        rect.y = area.y + (area.height - rect.height) / 2;
    }
    placeWindow(window_, rect);
}

void WindowController::showWindow() {
    if (!window_) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

void WindowController::makeKeyAndOrderFront() { showWindow(); }

void WindowController::evaluateInJsContext(const std::string& script) const {
    ShellWebContext::shared().link().post(link::ControllerEvaluate{identifier_, script});
}

}  // namespace quillon
