/*
 * An invisible event box, fixed to the top of its parent at the given height, lets the pointer
 * drag the window it was given. A press of the first button records where in the window the
 * pointer is. Each motion during the drag moves the window so that point stays under the pointer,
 * and a release ends the drag.
 */
#include "shell/window/DraggableView.h"

#include <algorithm>

namespace quillon {

DraggableView::DraggableView(GtkWindow* window, int height) : window_(window) {
    widget_ = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(widget_), FALSE);
    // Placed above its child, the box gets the clicks before any child widget does.
    gtk_event_box_set_above_child(GTK_EVENT_BOX(widget_), TRUE);
    gtk_widget_set_size_request(widget_, -1, height);
    gtk_widget_set_valign(widget_, GTK_ALIGN_START);
    gtk_widget_set_halign(widget_, GTK_ALIGN_FILL);
    gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(widget_, "button-press-event", G_CALLBACK(onPress), this);
    g_signal_connect(widget_, "motion-notify-event", G_CALLBACK(onMotion), this);
    g_signal_connect(widget_, "button-release-event", G_CALLBACK(onRelease), this);
    gtk_widget_show(widget_);
}

DraggableView::Point DraggableView::dragOrigin(Point pointer, Point initialLocation, double screenTop) {
    // Screen coordinates grow downwards here: the top edge may not go above the screen's top.
    return {pointer.x - initialLocation.x, std::max(pointer.y - initialLocation.y, screenTop)};
}

gboolean DraggableView::onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<DraggableView*>(data);
    // A double click's extra press events neither start a drag nor reset the offset.
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
        int x = 0, y = 0;
        gtk_window_get_position(self->window_, &x, &y);
        // Example: pointer at (300, 120) on a window at (250, 100) gives an offset of (50, 20).
        self->initialLocation_ = {event->x_root - x, event->y_root - y};
        self->dragging_ = true;
    }
    return TRUE;
}

gboolean DraggableView::onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<DraggableView*>(data);
    if (!self->dragging_) return TRUE;
    GdkRectangle screen{};
    GdkDisplay* display = gtk_widget_get_display(widget);
    // With no monitor, the rectangle stays zeroed, so the top limit is 0.
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ?: gdk_display_get_monitor(display, 0))
        gdk_monitor_get_geometry(monitor, &screen);
    const Point origin = dragOrigin({event->x_root, event->y_root}, self->initialLocation_, screen.y);
    gtk_window_move(self->window_, static_cast<int>(origin.x), static_cast<int>(origin.y));
    return TRUE;
}

gboolean DraggableView::onRelease(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<DraggableView*>(data)->dragging_ = false;
    return TRUE;
}

}  // namespace quillon
