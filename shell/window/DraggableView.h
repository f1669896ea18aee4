#pragma once

#include <gtk/gtk.h>

namespace quillon {

// A transparent strip along the top of a window by which the user drags the
// window. It keeps its mouse events from the page beneath it, and the window's
// top edge never goes above the top of the screen.
class DraggableView {
public:
    DraggableView(GtkWindow* window, int height);
    GtkWidget* widget() const { return widget_; }

    // The window's new position for a pointer at (x, y) in screen coordinates,
    // given the offset taken when the drag began and the top of the screen.
    struct Point { double x = 0, y = 0; };
    static Point dragOrigin(Point pointer, Point initialLocation, double screenTop);

private:
    static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
    static gboolean onRelease(GtkWidget*, GdkEventButton*, gpointer self);

    GtkWindow* window_;
    GtkWidget* widget_;
    Point initialLocation_;
    bool dragging_ = false;
};

}  // namespace quillon
