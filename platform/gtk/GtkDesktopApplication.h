#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/Application.h"

namespace quillon::gtk {

// The application of the app process over a GtkApplication: one instance per
// user session (the identifier is owned on the session bus, and a second
// start activates the first instance and ends), kept running without windows,
// and ended through its shutdown on quit, SIGTERM, SIGINT, SIGHUP and the
// session's end. When the X display goes away, GDK would end the process at
// once; here the delegate still hears applicationWillTerminate, then the
// end-of-run work runs, and the process ends with status 1.
class GtkDesktopApplication : public Application {
public:
    // Without a valid identifier the application is not unique.
    explicit GtkDesktopApplication(const std::string& identifier, GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS);
    ~GtkDesktopApplication() override;
    GtkDesktopApplication(const GtkDesktopApplication&) = delete;
    GtkDesktopApplication& operator=(const GtkDesktopApplication&) = delete;

    // Runs the main loop until the application ends; the process's exit status.
    // The delegate hears the first activation as the end of launching and
    // every later one (a second start) as a reopen.
    int run(int argc, char** argv);

    void activateIgnoringOtherApps() override;
    bool orderFrontFirstWindow() override;
    bool hasVisibleWindows() const override;
    void terminate() override;
    bool loopUsableAtEnd() const override { return !displayLost_; }
    // What the program does after run() has returned, done instead when the
    // display is lost (run() never returns then).
    void setEndOfRun(std::function<void()> endOfRun) { endOfRun_ = std::move(endOfRun); }

    GtkApplication* application() const { return application_; }

private:
    static void onStartup(GApplication*, gpointer self);
    static void onActivate(GApplication*, gpointer self);
    static void onShutdown(GApplication*, gpointer self);
    [[noreturn]] void endAfterDisplayLoss();

    GtkApplication* application_ = nullptr;
    bool launched_ = false;
    bool displayLost_ = false;
    std::function<void()> endOfRun_;
};

// The application's top-level windows, oldest first, hidden ones included.
std::vector<GtkWindow*> applicationWindows();

}  // namespace quillon::gtk
