#pragma once

#include <functional>
#include <string>

#include "platform/Application.h"
#include "platform/NotificationCenter.h"

namespace quillon {

// The application delegate: starts the system in its fixed order when
// launching has finished, stops the proxy when the application ends, brings
// the main window back on reopen, has every notification presented, and opens
// the support page.
class AppDelegate : public ApplicationDelegate, public NotificationCenterDelegate {
public:
    // What the delegate sets going and stops. The defaults are the program's
    // own services; tests put recorders in their place.
    struct Services {
        std::function<void()> setupStatusMenu;
        std::function<void()> initializeShell;
        std::function<void()> setupLogger;
        std::function<void()> initializeProxy;
        std::function<void()> stopProxy;
        std::function<void()> reopenMainWindow;
        // Tells the user what went wrong: a message and an informative text.
        std::function<void(const std::string&, const std::string&)> showAlert;
    };
    static Services programServices();

    AppDelegate();
    explicit AppDelegate(Services services);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Status menu, web window, notification delegate, logging, installation;
    // no step's failure keeps the later ones from running.
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    // Every notification is presented, also while the application is in front.
    bool userNotificationCenterShouldPresentNotification(NotificationCenter&, const UserNotification&) { return true; }
    // Opens Info.json's support page address with the default browser; says
    // so when nothing could open it.
    void showHelperWithSender();
    // A click on one of the application's notifications brings its window back.
    void didActivateNotification(NotificationCenter&, const UserNotification&) override;

private:
    Services services_;
};

}  // namespace quillon
