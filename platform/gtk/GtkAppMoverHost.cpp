/*
 * Answers the app mover's questions about this process through GTK: which window stands for the
 * app, bringing that window forward, and ending the app.
 */
#include "platform/gtk/GtkAppMoverHost.h"

namespace quillon::gtk {

// Scans the toplevels once: the first active window wins at once; otherwise the first visible
// window of toplevel type is kept, and popups and hidden windows never are.
GtkWindow* activeWindow() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_window_is_active(window)) {
            found = window;
            break;
        }
        if (!found && gtk_widget_get_visible(GTK_WIDGET(window)) &&
            gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL)
            found = window;
    }
    g_list_free(windows);
    return found;
}

// True only when the window found is itself active; a merely visible fallback window answers
// false.
bool GtkAppMoverHost::isActive() {
    GtkWindow* window = activeWindow();
    return window && gtk_window_is_active(window);
}

void GtkAppMoverHost::activate() {
    if (GtkWindow* window = activeWindow()) gtk_window_present(window);
}

void GtkAppMoverHost::terminate() {
    if (GApplication* application = g_application_get_default()) g_application_quit(application);
    else if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace quillon::gtk
