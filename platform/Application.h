#pragma once

#include <memory>

namespace quillon {

// What the application tells its delegate about its own life.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    // Every normal end of the program comes through here, before the process ends.
    virtual void applicationWillTerminate() {}
    // The program was started again, or activated, while it runs.
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) { return true; }
};

// The running application: its windows, its activation and its end.
class Application {
public:
    virtual ~Application() = default;

    // Brings the application to the foreground.
    virtual void activateIgnoringOtherApps() = 0;
    // Orders the first window of the application's window list to the front,
    // also a hidden one; false when the list is empty.
    virtual bool orderFrontFirstWindow() = 0;
    virtual bool hasVisibleWindows() const = 0;
    // Ends the application through its normal path: the delegate's
    // applicationWillTerminate runs before the process ends.
    virtual void terminate() = 0;
    // Whether the main loop may still run while the application ends: not
    // once the display is lost, when nothing that touches it may run.
    virtual bool loopUsableAtEnd() const { return true; }

    // The delegate is not owned.
    ApplicationDelegate* delegate() const { return delegate_; }
    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }

    // The process's application; the app process sets the desktop's at start.
    static Application& shared();
    static void setShared(std::shared_ptr<Application> application);

private:
    ApplicationDelegate* delegate_ = nullptr;
};

}  // namespace quillon
