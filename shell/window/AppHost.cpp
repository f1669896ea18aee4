// The app side of `Tessiro` and `Notify`: the application's windows and end,
// the user agent of one web view, URLs and applications, idle time, the
// desktop's notifications, and the reports of sleep, wake and activation.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>
#include <X11/Xatom.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/NotificationCenter.h"
#include "platform/Workspace.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"
#include "shell/common/UserAgent.h"
#include "shell/window/ObjectHost.h"
#include "shell/window/ShellWebContext.h"
#include "shell/window/TessiroManager.h"
#include "shell/window/WebViewDelegate.h"
#include "shell/window/WindowController.h"

namespace quillon {
namespace {

// The sound of a notification that is not silenced.
constexpr const char* kDefaultSoundName = "message-new-instant";

std::vector<GtkWindow*> toplevelWindows() {
    std::vector<GtkWindow*> windows;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item; item = item->next)
        if (gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL)
            windows.push_back(GTK_WINDOW(item->data));
    g_list_free(all);
    return windows;
}

// Windows that `hide` took away, for `unhide` to bring back.
std::vector<GtkWindow*>& hiddenWindows() {
    static std::vector<GtkWindow*> windows;
    return windows;
}

std::shared_ptr<WindowController> controllerOfPage(std::optional<std::uint64_t> page) {
    return page ? WindowController::forPage(*page) : nullptr;
}

// An application by desktop entry (id, file or name) or by executable
// (path or name in PATH), started with an argument vector.
bool launchApplication(const std::string& name) {
    if (name.empty()) return false;
    GAppInfo* info = nullptr;
    if (name.ends_with(".desktop"))
        info = G_APP_INFO(name.find('/') != std::string::npos ? g_desktop_app_info_new_from_filename(name.c_str())
                                                              : g_desktop_app_info_new(name.c_str()));
    if (!info && name.find('/') == std::string::npos) info = G_APP_INFO(g_desktop_app_info_new((name + ".desktop").c_str()));
    if (!info && name.find('/') == std::string::npos) {
        GList* all = g_app_info_get_all();
        for (GList* item = all; item && !info; item = item->next)
            if (g_ascii_strcasecmp(g_app_info_get_name(G_APP_INFO(item->data)), name.c_str()) == 0)
                info = G_APP_INFO(g_object_ref(item->data));
        g_list_free_full(all, g_object_unref);
    }
    if (info) {
        const bool launched = g_app_info_launch(info, nullptr, nullptr, nullptr);
        g_object_unref(info);
        return launched;
    }
    gchar* program = name.find('/') != std::string::npos
                         ? (g_file_test(name.c_str(), G_FILE_TEST_IS_EXECUTABLE) && !g_file_test(name.c_str(), G_FILE_TEST_IS_DIR)
                                ? g_strdup(name.c_str())
                                : nullptr)
                         : g_find_program_in_path(name.c_str());
    if (!program) return false;
    gchar* argv[] = {program, nullptr};
    // GLib reaps the child.
    const bool launched = g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                        nullptr, nullptr, nullptr, nullptr);
    g_free(program);
    return launched;
}

double idleSeconds() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int event = 0, error = 0;
    if (!XScreenSaverQueryExtension(x, &event, &error)) return 0;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return 0;
    double seconds = 0;
    if (XScreenSaverQueryInfo(x, DefaultRootWindow(x), info)) seconds = info->idle / 1000.0;
    XFree(info);
    return seconds;
}

void postAppEvent(const char* name, const nlohmann::json& data = nlohmann::json::object()) {
    ShellWebContext::shared().link().post(link::AppEvent{name, data});
}

// Sleep and wake: logind's PrepareForSleep on the system bus. Without a
// system bus there are no such events.
void watchSleep() {
    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, +[](GObject*, GAsyncResult* result, gpointer) {
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (!bus) return;
        g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer) {
                gboolean sleeping = FALSE;
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
                g_variant_get(parameters, "(b)", &sleeping);
                postAppEvent(sleeping ? "sleep" : "wake");
            },
            nullptr, nullptr);
        // The connection stays for the life of the process.
    }, nullptr);
}

// The file URL of a path; a folder's ends in "/". Empty when there is none.
std::string fileURL(const std::filesystem::path& path, bool folder) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return {};
    std::string text(uri);
    g_free(uri);
    if (folder && !text.ends_with('/')) text += '/';
    return text;
}

// The desktop entry that GIO started a process from: the launcher names it
// in the process's environment, with the process's own id so that children
// do not inherit it.
std::optional<std::filesystem::path> launchedDesktopEntry(long pid) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/environ").c_str(), &contents, &length, nullptr))
        return std::nullopt;
    std::string entry, entryPid;
    for (std::string_view rest(contents, length); !rest.empty();) {
        const std::string_view variable = rest.substr(0, rest.find('\0'));
        rest.remove_prefix(std::min(rest.size(), variable.size() + 1));
        if (variable.starts_with("GIO_LAUNCHED_DESKTOP_FILE=")) entry = variable.substr(26);
        if (variable.starts_with("GIO_LAUNCHED_DESKTOP_FILE_PID=")) entryPid = variable.substr(30);
    }
    g_free(contents);
    if (entry.empty() || entryPid != std::to_string(pid) || !g_file_test(entry.c_str(), G_FILE_TEST_IS_REGULAR))
        return std::nullopt;
    return std::filesystem::path(entry);
}

// What the desktop knows of a window's application: its process's executable
// and a name (ours for our own windows, else the window's class).
std::optional<nlohmann::json> applicationOfWindow(Display* x, ::Window window) {
    Atom pidAtom = XInternAtom(x, "_NET_WM_PID", True);
    if (!window || pidAtom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(x, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && count == 1 && format == 32)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    if (pid <= 0) return std::nullopt;
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || executable.empty()) return std::nullopt;
    const std::string uri = applicationLocation(pid, executable);
    if (uri.empty()) return std::nullopt;
    std::string name;
    if (pid == getpid()) {
        name = PathHelper::shared().appName();
    } else {
        XClassHint hint{};
        if (XGetClassHint(x, window, &hint)) {
            if (hint.res_class) name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        if (name.empty()) name = executable.filename().string();
    }
    return nlohmann::json{{"localizedName", name}, {"bundleURL", uri}};
}

GdkFilterReturn onRootEvent(GdkXEvent* native, GdkEvent*, gpointer) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != PropertyNotify) return GDK_FILTER_CONTINUE;
    Display* x = event->xproperty.display;
    static Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    if (event->xproperty.atom != active) return GDK_FILTER_CONTINUE;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window window = 0;
    if (XGetWindowProperty(x, DefaultRootWindow(x), active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success && data && count == 1)
        window = *reinterpret_cast<::Window*>(data);
    if (data) XFree(data);
    static ::Window last = 0;
    if (!window || window == last) return GDK_FILTER_CONTINUE;
    last = window;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);  // the window may be gone already
    auto application = applicationOfWindow(x, window);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (application) postAppEvent("appActivated", *application);
    return GDK_FILTER_CONTINUE;
}

// Activation: the active-window property of the X11 root window.
void watchActivation() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, onRootEvent, nullptr);
}

GtkWindow* mainWindow() {
    auto controller = TessiroManager::shared().windowController();
    return controller ? controller->window() : nullptr;
}

}  // namespace

void showSheet(const std::string& title, const std::string& content) {
    // Attached to the main window while it is shown; nothing waits for the answer.
    GtkWindow* parent = mainWindow();
    if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
    GtkWidget* alert = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                              GTK_BUTTONS_NONE, "%s", title.c_str());
    if (!content.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", content.c_str());
    // In the interface's language, whatever the desktop's.
    gtk_dialog_add_button(GTK_DIALOG(alert), "确定", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
    // Named like the application, so that the desktop's window list tells whose it is.
    gtk_window_set_title(GTK_WINDOW(alert), PathHelper::shared().appName().c_str());
    gtk_window_set_modal(GTK_WINDOW(alert), parent != nullptr);
    g_signal_connect(alert, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(alert);
}

std::string applicationLocation(long pid, const std::filesystem::path& executable) {
    // A bundle: a folder with Info.json whose bin/ holds the executable.
    const std::filesystem::path folder = executable.parent_path();
    if (folder.filename() == "bin" && g_file_test((folder.parent_path() / "Info.json").c_str(), G_FILE_TEST_IS_REGULAR))
        return fileURL(folder.parent_path(), true);
    if (auto entry = launchedDesktopEntry(pid)) return fileURL(*entry, false);
    return fileURL(executable, false);
}

void requestUserAttention(GtkWindow* window) {
    // Only an application that is not active asks for attention.
    for (GtkWindow* own : toplevelWindows())
        if (gtk_window_is_active(own)) return;
    // Informational: the hint is raised once and taken back a moment later.
    gtk_window_set_urgency_hint(window, TRUE);
    g_timeout_add_seconds(1, +[](gpointer window) -> gboolean {
        gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
        g_object_unref(window);
        return G_SOURCE_REMOVE;
    }, g_object_ref(window));
}

void postUserNotification(const link::NotificationsPost& options) {
    UserNotification notification;
    notification.title = options.title.value_or("");
    notification.informativeText = options.content.value_or("");
    notification.subtitle = options.subtitle.value_or("");
    notification.userInfo = {{"id", options.id.value_or(nullptr)}};
    if (options.sound.value_or(true)) notification.soundName = kDefaultSoundName;
    NotificationCenter::defaultCenter().deliverNotification(notification);
}

nlohmann::json withdrawUserNotifications(const std::string& identifier) {
    nlohmann::json withdrawn = nlohmann::json::array();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    for (const UserNotification& delivered : center.deliveredNotifications()) {
        const nlohmann::json id =
            delivered.userInfo.is_object() ? delivered.userInfo.value("id", nlohmann::json()) : nlohmann::json();
        // A notification without a text "id" matches only "*".
        if (identifier != "*" && !(id.is_string() && id.get<std::string>() == identifier)) continue;
        center.removeDeliveredNotification(delivered);
        withdrawn.push_back(id);
    }
    return withdrawn;
}

void installAppHandlers(link::LinkServer& link) {
    link.handle([](const link::AppPaths&, link::Peer) {
        const auto bundle = Bundle::main();
        const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        const std::string home = PathHelper::shared().homeDirectory();
        return link::Paths{bundle ? bundle->bundlePath().string() : "",
                           bundle ? bundle->resourcesPath().string() : "",
                           documents ? std::string(documents) : home + "/Documents",
                           g_get_user_data_dir(),
                           home,
                           g_get_tmp_dir()};
    });
    link.handle([](const link::AppObserve&, link::Peer) {
        static bool watching = false;
        if (!watching) {
            watching = true;
            watchSleep();
            watchActivation();
        }
        return true;
    });
    link.handle([](const link::AppTerminate&, link::Peer) {
        // The application's own end, with its termination work.
        if (GApplication* application = g_application_get_default())
            g_application_quit(application);
        else if (gtk_main_level() > 0)
            gtk_main_quit();
        return link::NoResult{};
    });
    link.handle([](const link::AppActivate&, link::Peer) {
        if (GtkWindow* window = mainWindow()) {
            gtk_widget_show(GTK_WIDGET(window));
            gtk_window_present(window);
        }
        return link::NoResult{};
    });
    link.handle([](const link::AppHide&, link::Peer) {
        for (GtkWindow* window : toplevelWindows())
            if (gtk_widget_get_visible(GTK_WIDGET(window))) {
                hiddenWindows().push_back(GTK_WINDOW(g_object_ref(window)));
                gtk_widget_hide(GTK_WIDGET(window));
            }
        return link::NoResult{};
    });
    link.handle([](const link::AppUnhide&, link::Peer) {
        for (GtkWindow* window : hiddenWindows()) {
            if (!gtk_widget_in_destruction(GTK_WIDGET(window))) gtk_widget_show(GTK_WIDGET(window));
            g_object_unref(window);
        }
        hiddenWindows().clear();
        return link::NoResult{};
    });
    link.handle([](const link::AppBeep&, link::Peer) {
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
        return link::NoResult{};
    });
    link.handle([](const link::AppBounce& call, link::Peer) {
        auto controller = controllerOfPage(call.page);
        GtkWindow* window = controller && controller->window() ? controller->window() : mainWindow();
        if (window) requestUserAttention(window);
        return link::NoResult{};
    });
    link.handle([](const link::AppUserAgent& call, link::Peer) {
        auto controller = controllerOfPage(call.page);
        if (!controller || !controller->webView()) return std::string();
        // Every shell web view has settings of its own. An empty text keeps
        // the shell's own agent; a text that no request could carry changes
        // nothing. The answer is the agent now set, for the page process to
        // use until the engine has it.
        WebKitSettings* settings = webkit_web_view_get_settings(controller->webView());
        if (call.userAgent.empty()) {
            webkit_settings_set_user_agent_with_application_details(settings, "Tessiro", nullptr);
        } else if (isCarriableUserAgent(call.userAgent)) {
            webkit_settings_set_user_agent(settings, call.userAgent.c_str());
        } else {
            Logger::warning("setUserAgent: a text that no request can carry is ignored");
            return std::string();
        }
        return std::string(webkit_settings_get_user_agent(settings));
    });
    link.handle([](const link::AppOpenURL& call, link::Peer) {
        // Text that makes no URL opens nothing.
        if (call.url.empty() || !g_uri_is_valid(call.url.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
        return Workspace::shared().openURL(call.url);
    });
    link.handle([](const link::AppLaunch& call, link::Peer) { return launchApplication(call.application); });
    link.handle([](const link::AppIdleTime&, link::Peer) { return idleSeconds(); });

    link.handle([](const link::NotificationsPost& call, link::Peer) {
        postUserNotification(call);
        return true;
    });
    link.handle([](const link::NotificationsClose& call, link::Peer) { 
        return withdrawUserNotifications(call.id).get<std::vector<nlohmann::json>>();
    });
    link.handle([](const link::NotificationsSheet& call, link::Peer) {
        showSheet(call.title.value_or(""), call.content.value_or(""));
        return link::NoResult{};
    });
}

}  // namespace quillon
