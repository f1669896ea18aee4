#include "app/delegate/Program.h"

#include <memory>

#include "app/delegate/AppDelegate.h"
#include "platform/gtk/GtkDesktopApplication.h"
#include "platform/gtk/NotifierStatusBar.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/PathHelper.h"
#include "shell/window/ObjectHost.h"
#include "shell/window/ShellWebContext.h"

namespace quillon {

int runApplication(int argc, char** argv) {
    const std::string identifier = PathHelper::shared().bundleIdentifier();
    auto application = std::make_shared<gtk::GtkDesktopApplication>(identifier);
    Application::setShared(application);
    // Page items can carry the menus that their page process made, by the
    // app-wide key that the link's handler gives them.
    auto statusBar = std::make_shared<gtk::NotifierStatusBar>(
        identifier, PathHelper::shared().appName(), [](std::uint64_t key) { return menuWithKey(key); },
        gtk::ImageCheck(Bundle::main()->bundlePath() / "lib" / "quillon-image-check"));
    StatusBar::setSystem(statusBar);

    AppDelegate delegate;
    application->setDelegate(&delegate);
    addApplicationMenuItem("帮助", [&delegate] { delegate.showHelperWithSender(); });
    // Nothing of this run stays in the user's runtime folder, also when the
    // display's loss ends it.
    auto endOfRun = [&statusBar] {
        ShellWebContext::closeLink();
        StatusBar::setSystem(nullptr);
        statusBar.reset();
    };
    application->setEndOfRun(endOfRun);
    const int status = application->run(argc, argv);
    application->setDelegate(nullptr);
    endOfRun();
    return status;
}

}  // namespace quillon
