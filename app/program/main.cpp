// The app process: the GTK main loop, the platform services of the desktop,
// and the application with its delegate.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtk/gtk.h>

#include "app/delegate/Program.h"
#include "app/service/AppLinkHandlers.h"
#include "platform/gtk/DBusNotificationCenter.h"
#include "platform/gtk/GtkAlertPresenter.h"
#include "platform/gtk/GtkAppMoverHost.h"
#include "platform/gtk/GioWorkspace.h"
#include "platform/gtk/GtkShellServices.h"
#include "platform/gtk/JsonDefaultsStore.h"
#include "quillon/core/AppMover.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"
#include "shell/window/ShellWebContext.h"
#include "shell/window/WindowController.h"

int main(int argc, char** argv) {
    using namespace quillon;
    // Without a display GTK would end the program with its own terse
    // "cannot open display": say what is needed instead.
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "Quillon 需要桌面会话：无法连接到显示（DISPLAY=%s）。请在图形桌面会话中启动 Quillon。\n",
                     display ? display : "");
        return 1;
    }
    DefaultsStore::setStandard(std::make_shared<JsonDefaultsStore>(JsonDefaultsStore::standardPath()));
    NotificationCenter::setDefaultCenter(std::make_shared<DBusNotificationCenter>());
    Workspace::setShared(std::make_shared<GioWorkspace>());
    AlertPresenter::setShared(std::make_shared<gtk::GtkAlertPresenter>());
    AppMover::setHost(std::make_shared<gtk::GtkAppMoverHost>());
    Pasteboard::setGeneral(std::make_shared<gtk::GtkPasteboard>());
    DockTile::setShared(std::make_shared<gtk::LauncherEntryDockTile>(PathHelper::shared().bundleIdentifier() + ".desktop"));
    FilePanels::setShared(std::make_shared<gtk::NativeFilePanels>([](std::uint64_t controller) -> GtkWindow* {
        auto windowController = WindowController::withIdentifier(controller);
        return windowController ? windowController->window() : nullptr;
    }));

    // Every call of the page processes and who answers it.
    ShellWebContext::setLinkHandlers(&installAppLinkHandlers);

    // Start-up, SIGTERM/SIGINT, the session's end and a second start are the
    // application's; logging starts as one of its start-up steps.
    const int status = runApplication(argc, argv);
    Logger::flush();
    return status;
}
