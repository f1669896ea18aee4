// The app process: the GTK main loop, the platform services of the desktop and
// the shell's main window.
#include <csignal>
#include <memory>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "platform/gtk/DBusNotificationCenter.h"
#include "platform/gtk/GtkAlertPresenter.h"
#include "platform/gtk/GtkAppMoverHost.h"
#include "platform/gtk/GioWorkspace.h"
#include "platform/gtk/JsonDefaultsStore.h"
#include "quillon/core/AppMover.h"
#include "quillon/core/Logger.h"
#include "shell/window/TessiroManager.h"
#include "shell/window/WindowController.h"

int main(int argc, char** argv) {
    using namespace quillon;
    gtk_init(&argc, &argv);
    Logger::setupLogger();
    DefaultsStore::setStandard(std::make_shared<JsonDefaultsStore>(JsonDefaultsStore::standardPath()));
    NotificationCenter::setDefaultCenter(std::make_shared<DBusNotificationCenter>());
    Workspace::setShared(std::make_shared<GioWorkspace>());
    AlertPresenter::setShared(std::make_shared<gtk::GtkAlertPresenter>());
    AppMover::setHost(std::make_shared<gtk::GtkAppMoverHost>());

    auto quit = +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, nullptr);
    g_unix_signal_add(SIGINT, quit, nullptr);

    TessiroManager::shared().initialize("./public/config");
    if (auto controller = TessiroManager::shared().windowController(); controller && controller->window())
        g_signal_connect(controller->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                         nullptr);
    gtk_main();
    Logger::flush();
    return 0;
}
