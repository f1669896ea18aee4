#pragma once

#include <gtk/gtk.h>

#include "quillon/core/AppMover.h"

namespace quillon::gtk {

// The application object of the app process for the move: its windows and its
// GApplication. Workspace and process services stay Core's own.
class GtkAppMoverHost : public AppMover::Host {
public:
    bool isActive() override;
    void activate() override;
    // Quits the default GApplication, so that its shutdown runs; without one,
    // the GTK main loop.
    void terminate() override;
};

// The application's active window, else its first visible one; none without windows.
GtkWindow* activeWindow();

}  // namespace quillon::gtk
