#include "platform/gtk/GtkDesktopApplication.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <gtk/gtkx.h>

#include "platform/gtk/GtkAppMoverHost.h"
#include "quillon/core/Logger.h"

namespace quillon::gtk {
namespace {

// The application whose run() is under way; the display's loss ends it.
std::atomic<GtkDesktopApplication*> running{nullptr};

}  // namespace

std::vector<GtkWindow*> applicationWindows() {
    std::vector<GtkWindow*> windows;
    GList* toplevels = gtk_window_list_toplevels();
    // GTK lists the newest first.
    for (GList* item = g_list_last(toplevels); item; item = item->prev) {
        auto* window = GTK_WINDOW(item->data);
        // A tray icon of the old kind (the status item's fallback) is a plug, not a window of ours.
        if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && !GTK_IS_PLUG(window))
            windows.push_back(window);
    }
    g_list_free(toplevels);
    return windows;
}

GtkDesktopApplication::GtkDesktopApplication(const std::string& identifier, GApplicationFlags flags) {
    const bool unique = g_application_id_is_valid(identifier.c_str());
    application_ = gtk_application_new(unique ? identifier.c_str() : nullptr,
                                       unique ? flags : GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE));
    // The session manager's end of the session quits the application.
    g_object_set(application_, "register-session", TRUE, nullptr);
    g_signal_connect(application_, "startup", G_CALLBACK(onStartup), this);
    g_signal_connect(application_, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(application_, "shutdown", G_CALLBACK(onShutdown), this);
}

GtkDesktopApplication::~GtkDesktopApplication() {
    g_signal_handlers_disconnect_by_data(application_, this);
    g_object_unref(application_);
}

int GtkDesktopApplication::run(int argc, char** argv) {
    auto quit = +[](gpointer self) -> gboolean {
        static_cast<GtkDesktopApplication*>(self)->terminate();
        return G_SOURCE_CONTINUE;
    };
    std::vector<guint> sources;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sources.push_back(g_unix_signal_add(signal, quit, this));
    // Xlib calls this when the display's connection breaks (the X server
    // ended, as X11 sessions end): in place of GDK's, which ends the process
    // without a word.
    XIOErrorHandler previous = nullptr;
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        running = this;
        previous = XSetIOErrorHandler(+[](Display*) -> int {
            if (auto* self = running.exchange(nullptr)) self->endAfterDisplayLoss();
            _exit(1);  // a second broken connection while the first is handled
        });
    }
    // Like the desktop's own launcher: arguments the program does not know
    // (file names, options of other programs) are ignored, never an error.
    const int status = g_application_run(G_APPLICATION(application_), argc > 0 ? 1 : 0, argv);
    if (running.exchange(nullptr)) XSetIOErrorHandler(previous);
    for (guint source : sources) g_source_remove(source);
    return status;
}

void GtkDesktopApplication::endAfterDisplayLoss() {
    // Nothing of GTK or X can run any longer; the proxy's end and the run's
    // own files need neither.
    Logger::error("The connection to the display was lost; the program ends.");
    displayLost_ = true;
    if (auto* d = delegate()) d->applicationWillTerminate();
    if (endOfRun_) endOfRun_();
    Logger::flush();
    _exit(1);
}

void GtkDesktopApplication::onStartup(GApplication* application, gpointer) {
    // A tray application keeps running with its windows closed.
    g_application_hold(application);
}

void GtkDesktopApplication::onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkDesktopApplication*>(data);
    if (!self->launched_) {
        self->launched_ = true;
        if (auto* d = self->delegate()) d->applicationDidFinishLaunching();
        return;
    }
    const bool visible = self->hasVisibleWindows();
    self->activateIgnoringOtherApps();
    if (auto* d = self->delegate()) d->applicationShouldHandleReopen(visible);
}

void GtkDesktopApplication::onShutdown(GApplication*, gpointer data) {
    auto* self = static_cast<GtkDesktopApplication*>(data);
    if (auto* d = self->delegate()) d->applicationWillTerminate();
}

void GtkDesktopApplication::activateIgnoringOtherApps() {
    if (GtkWindow* window = activeWindow()) gtk_window_present(window);
}

bool GtkDesktopApplication::orderFrontFirstWindow() {
    auto windows = applicationWindows();
    if (windows.empty()) return false;
    GtkWidget* window = GTK_WIDGET(windows.front());
    gtk_widget_show(window);
    if (GdkWindow* surface = gtk_widget_get_window(window)) gdk_window_raise(surface);
    return true;
}

bool GtkDesktopApplication::hasVisibleWindows() const {
    for (GtkWindow* window : applicationWindows())
        if (gtk_widget_get_visible(GTK_WIDGET(window))) return true;
    return false;
}

void GtkDesktopApplication::terminate() {
    // An open panel runs a main loop of its own that would hold the end back
    // until someone answered it: it closes with the program.
    for (GtkWindow* window : applicationWindows())
        if (GTK_IS_DIALOG(window)) gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
    g_application_quit(G_APPLICATION(application_));
}

}  // namespace quillon::gtk
