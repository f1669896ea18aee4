#include "app/delegate/Program.h"

#include <memory>

#include "app/delegate/AppDelegate.h"
#include "platform/gtk/GtkDesktopApplication.h"
#include "platform/gtk/NotifierStatusBar.h"
#include "quillon/core/PathHelper.h"
#include "shell/window/ObjectHost.h"

namespace quillon {

int runApplication(int argc, char** argv) {
    const std::string identifier = PathHelper::shared().bundleIdentifier();
    auto application = std::make_shared<gtk::GtkDesktopApplication>(identifier);
    Application::setShared(application);
    // Page items can carry the menus that pages made.
    StatusBar::setSystem(std::make_shared<gtk::NotifierStatusBar>(identifier, PathHelper::shared().appName(), menuWithId));

    AppDelegate delegate;
    application->setDelegate(&delegate);
    addApplicationMenuItem("帮助", [&delegate] { delegate.showHelperWithSender(); });
    const int status = application->run(argc, argv);
    application->setDelegate(nullptr);
    return status;
}

}  // namespace quillon
