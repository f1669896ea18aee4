#include "app/delegate/AppDelegate.h"

#include <exception>

#include <glib.h>
#include <gtk/gtk.h>

#include "app/delegate/ClosedToTrayNotice.h"
#include "app/delegate/ServiceSettings.h"
#include "app/delegate/StatusMenuController.h"
#include "platform/Workspace.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/ProxyManager.h"
#include "quillon/core/SerialWorker.h"
#include "quillon/core/SystemLog.h"
#include "shell/window/ObjectHost.h"
#include "shell/window/TessiroManager.h"
#include "shell/window/WindowController.h"

namespace quillon {
namespace {

// A step's own failures are handled by its owner; whatever still escapes is
// logged here so that the next step runs.
void runStep(const std::function<void()>& step) {
    if (!step) return;
    try {
        OCExceptionHandler::execute(step);
    } catch (const std::exception& e) {
        SystemLog::log("Exception thrown: %@", {e.what()});
    } catch (...) {
        SystemLog::log("Exception thrown: %@", {"unknown exception"});
    }
}

void initializeShell() {
    TessiroManager::shared().initialize("./public/config");
    // Closing the main window hides it: the application keeps running in the
    // status area, and a reopen brings the same window back.
    if (auto controller = TessiroManager::shared().windowController(); controller && controller->window()) {
        g_signal_connect(controller->window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                             ClosedToTrayNotice::windowClosed();
                             return FALSE;
                         }), nullptr);
        g_signal_connect(controller->window(), "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }
}

}  // namespace

AppDelegate::Services AppDelegate::programServices() {
    return {
        [] { StatusMenuController::shared().setupMenu(); },
        initializeShell,
        [] {
            Logger::setupLogger();
            warnAboutUnsetServiceSettings(*Bundle::main());
        },
        // Mending what an earlier run left may wait for its engine's end:
        // the page's proxy calls wait for it on the worker, the loop does not.
        [] { ProxyManager::worker().post([] { ProxyManager::shared().initialize(); }); },
        [] {
            // The program never ends before the engine it stopped, and its
            // loop still runs meanwhile; nothing starts after this stop.
            auto& worker = ProxyManager::worker();
            worker.post([] {
                ProxyManager::shared().stopProxy();
                ProxyManager::shared().waitForEngineEnd();
            });
            worker.close();
            worker.finish(Application::shared().loopUsableAtEnd());
        },
        [] { TessiroManager::shared().handleApplicationRepoen(); },
        showSheet,
    };
}

AppDelegate::AppDelegate() : AppDelegate(programServices()) {}

AppDelegate::AppDelegate(Services services) : services_(std::move(services)) {}

AppDelegate::~AppDelegate() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    if (center.delegate() == this) center.setDelegate(nullptr);
}

void AppDelegate::applicationDidFinishLaunching() {
    runStep(services_.setupStatusMenu);
    runStep(services_.initializeShell);
    // In place of the main window's notification provider, until a further
    // window brings its own.
    runStep([this] { NotificationCenter::defaultCenter().setDelegate(this); });
    runStep(services_.setupLogger);
    runStep(services_.initializeProxy);
}

void AppDelegate::applicationWillTerminate() { runStep(services_.stopProxy); }

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) runStep(services_.reopenMainWindow);
    return true;
}

void AppDelegate::showHelperWithSender() {
    auto address = Bundle::main()->string("QuillonSupportPageURL");
    if (!address || !g_uri_is_valid(address->c_str(), G_URI_FLAGS_NONE, nullptr)) return;
    if (Workspace::shared().openURL(*address) || !services_.showAlert) return;
    services_.showAlert("无法打开帮助页面",
                        "没有能打开网页的程序（默认浏览器）。请用浏览器打开帮助页面：" + *address);
}

void AppDelegate::didActivateNotification(NotificationCenter&, const UserNotification&) {
    runStep(services_.reopenMainWindow);
}

}  // namespace quillon
