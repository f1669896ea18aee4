// The app side of `Tessiro.Window`: frames, full screen, minimising, titles,
// new windows, and the window's reports to its page.
#include <algorithm>
#include <cmath>

#include "quillon/core/Logger.h"
#include "shell/window/ObjectHost.h"
#include "shell/window/ShellWebContext.h"
#include "shell/window/TessiroManager.h"
#include "shell/window/WindowController.h"

namespace quillon {
namespace {

struct Limits {
    SizeLimit minimum, maximum;
};

// What the app keeps of a window that a page's `Tessiro.Window` observes.
struct Watch {
    std::uint64_t controller = 0;
    int width = -1, height = -1;
    bool fullscreen = false;
    bool iconified = false;
    bool enteringSeen = false;
    std::pair<int, int> oldMaxSize{0, 0};
};

// Keys under which the window object holds its Limits and Watch; g_object_set_data_full frees each
// struct with the window or when the data is replaced.
constexpr const char* kLimitsKey = "quillon-size-limits";
constexpr const char* kWatchKey = "quillon-window-watch";

// Every call sends both limits at once: an empty limit sets no hint flag, so with neither limit
// set the mask is empty and the window has no size constraint.
void applyLimits(GtkWindow* window, const Limits& limits) {
    GdkGeometry geometry{};
    int hints = 0;
    if (limits.minimum) {
        geometry.min_width = limits.minimum->first;
        geometry.min_height = limits.minimum->second;
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (limits.maximum) {
        geometry.max_width = limits.maximum->first;
        geometry.max_height = limits.maximum->second;
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// Created on first use and owned by the window's data, so the returned reference stays valid while
// the window lives.
Limits& limitsOf(GtkWindow* window) {
    auto* limits = static_cast<Limits*>(g_object_get_data(G_OBJECT(window), kLimitsKey));
    if (!limits) {
        limits = new Limits();
        g_object_set_data_full(G_OBJECT(window), kLimitsKey, limits, [](gpointer p) { delete static_cast<Limits*>(p); });
    }
    return *limits;
}

// Null for an unknown identifier or a controller without a window, so every handler below turns a
// call for a closed window into a no-op.
std::shared_ptr<WindowController> controllerOf(std::uint64_t identifier) {
    auto controller = WindowController::withIdentifier(identifier);
    return controller && controller->window() ? controller : nullptr;
}

// A frame that was asked for and that the window system has not yet carried
// out: reading the frame right after setting it gives what was set.
struct PendingFrame {
    GdkRectangle rect{};
    guint timeout = 0;
};
constexpr const char* kPendingKey = "quillon-pending-frame";


// Replacing the data with null runs the destroy notify set in setFrameOf, which removes the
// timeout and deletes the PendingFrame.
void clearPending(GtkWindow* window) { g_object_set_data(G_OBJECT(window), kPendingKey, nullptr); }

// Runs after the default configure handler and returns FALSE so other handlers still run; once the
// live frame equals the asked-for one, frameOf reads the window again.
gboolean onConfigureSettles(GtkWidget* widget, GdkEvent*, gpointer) {
    auto* pending = static_cast<PendingFrame*>(g_object_get_data(G_OBJECT(widget), kPendingKey));
    if (!pending) return FALSE;
    const GdkRectangle now = windowRect(GTK_WINDOW(widget));
    if (gdk_rectangle_equal(&now, &pending->rect)) clearPending(GTK_WINDOW(widget));
    return FALSE;
}

// The title bar that the window shows (the shell's own header bar), 0 when it
// shows none. GTK places a window by its title bar's top-left corner.
int titleBarHeight(GtkWindow* window) {
    GtkWidget* bar = gtk_window_get_titlebar(window);
    if (!bar || !gtk_widget_get_visible(bar)) return 0;
    // A realized bar that has not been sized yet reports a height of 1, so that case falls through
    // to the natural height.
    if (gtk_widget_get_realized(bar) && gtk_widget_get_allocated_height(bar) > 1)
        return gtk_widget_get_allocated_height(bar);
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(bar, &minimum, &natural);
    return natural;
}

// Page frames have their origin at the primary screen's bottom-left corner with y growing upward,
// while GTK's grows downward from the top-left.
ScreenFrame frameOf(GtkWindow* window) {
    auto* pending = static_cast<PendingFrame*>(g_object_get_data(G_OBJECT(window), kPendingKey));
    return pageFrameFromGtk(pending ? pending->rect : windowRect(window), primaryScreenGeometry());
}

// The height keeps at least one row below the title bar, because placeWindow subtracts the bar's
// height before resizing.
void setFrameOf(GtkWindow* window, const ScreenFrame& frame) {
    GdkRectangle rect = gtkRectFromPageFrame(frame, primaryScreenGeometry());
    rect.width = std::max(1, rect.width);
    rect.height = std::max(1 + titleBarHeight(window), rect.height);
    placeWindow(window, rect);

    // Setting new data replaces any earlier PendingFrame, whose destroy notify removes its timer,
    // so only the latest request's timer stays live.
    auto* pending = new PendingFrame{rect, 0};
    // A window manager may place the window elsewhere: what it did counts after a moment.
    pending->timeout = g_timeout_add(
        1000, +[](gpointer window) -> gboolean {
            // The timeout is zeroed first so the destroy notify does not remove this source, which
            // already ends by returning G_SOURCE_REMOVE.
            if (auto* p = static_cast<PendingFrame*>(g_object_get_data(G_OBJECT(window), kPendingKey))) p->timeout = 0;
            clearPending(GTK_WINDOW(window));
            return G_SOURCE_REMOVE;
        }, window);
    g_object_set_data_full(G_OBJECT(window), kPendingKey, pending, [](gpointer p) {
        auto* frame = static_cast<PendingFrame*>(p);
        if (frame->timeout) g_source_remove(frame->timeout);
        delete frame;
    });
    // The flag makes sure the settle handler is connected only once per window, however many
    // frames are set.
    if (!g_object_get_data(G_OBJECT(window), "quillon-settle-watch")) {
        g_object_set_data(G_OBJECT(window), "quillon-settle-watch", GINT_TO_POINTER(1));
        g_signal_connect_after(window, "configure-event", G_CALLBACK(onConfigureSettles), nullptr);
    }
}

// Null data is sent as an event without a payload.
void post(const Watch& watch, const char* name, const nlohmann::json& data = nullptr) {
    ShellWebContext::shared().link().post(
        link::WindowEvent{watch.controller, name, data.is_null() ? std::nullopt : std::optional(data)});
}

// Entering full screen lifts the maximum size; leaving puts back the one
// seen on entering.
void willEnterFullscreen(GtkWindow* window, Watch& watch) {
    Limits& limits = limitsOf(window);
    // A window without a maximum saves {0, 0}, which leaving full screen reads as nothing to
    // restore.
    watch.oldMaxSize = limits.maximum.value_or(std::pair<int, int>{0, 0});
    watch.enteringSeen = true;
    if (limits.maximum) {
        // The copy keeps the minimum, so only the maximum hint is lifted.
        Limits lifted = limits;
        lifted.maximum.reset();
        applyLimits(window, lifted);
        limits.maximum.reset();
    }
}

// Sizes here are whole frames, title bar included, and a resize event is posted only when they
// differ from the last ones seen.
void onSizeAllocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    const GdkRectangle frame = windowRect(GTK_WINDOW(widget));
    const int width = frame.width, height = frame.height;
    if (width == watch->width && height == watch->height) return;
    const bool first = watch->width < 0;
    watch->width = width;
    watch->height = height;
    if (first) return;  // the size the window had when the page began to watch
    post(*watch, "resize", {{"width", width}, {"height", height}, {"fullscreen", watch->fullscreen}});
}

gboolean onWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    auto* window = GTK_WINDOW(widget);
    // changed_mask picks out the flags that changed, so an event that touches only other state
    // bits posts nothing.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
        watch->iconified = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
        post(*watch, watch->iconified ? "minimized" : "restore");
    }
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
        watch->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        if (watch->fullscreen) {
            // When the toggle handler has already lifted the maximum, running willEnterFullscreen
            // again would save the lifted (empty) maximum and lose the one to restore.
            if (!watch->enteringSeen) willEnterFullscreen(window, *watch);
            post(*watch, "enter-fullscreen");
        } else {
            // A saved width of 0 means there was no maximum on entering, so the limits are left as
            // they are.
            if (watch->oldMaxSize.first != 0) {
                limitsOf(window).maximum = watch->oldMaxSize;
                applyLimits(window, limitsOf(window));
            }
            // Resetting the flag lets the next entry into full screen save the maximum afresh.
            watch->enteringSeen = false;
            post(*watch, "leave-fullscreen");
        }
    }
    return FALSE;
}

// The Watch itself is freed later along with the window's data.
void onDestroy(GtkWidget*, gpointer data) { post(*static_cast<Watch*>(data), "closed"); }

link::PageFrame pageFrame(const ScreenFrame& frame) { return {frame.x, frame.y, frame.width, frame.height}; }

}  // namespace

// Falls back to the first monitor when none is marked primary, and gives an all-zero rectangle
// when there is no display.
GdkRectangle primaryScreenGeometry() {
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return area;
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ?: gdk_display_get_monitor(display, 0))
        gdk_monitor_get_geometry(monitor, &area);
    return area;
}

// Example: primary {0,0,1920,1080} and GTK rect {100,50,800,600} give x 100, y 1080 − (50 + 600) =
// 430, size 800×600.
ScreenFrame pageFrameFromGtk(const GdkRectangle& gtk, const GdkRectangle& primary) {
    return {static_cast<double>(gtk.x - primary.x), static_cast<double>(primary.y + primary.height - (gtk.y + gtk.height)),
            static_cast<double>(gtk.width), static_cast<double>(gtk.height)};
}

GdkRectangle gtkRectFromPageFrame(const ScreenFrame& frame, const GdkRectangle& primary) {
    // Truncates toward zero and clamps to ±1e9 so the int cast cannot overflow; NaN and infinities
    // become 0.
    auto cut = [](double v) { return std::isfinite(v) ? static_cast<int>(std::clamp(std::trunc(v), -1e9, 1e9)) : 0; };
    const int width = cut(frame.width), height = cut(frame.height);
    // Reversing the example: page frame {100,430,800,600} gives y = 0 + 1080 − (430 + 600) = 50.
    return {primary.x + cut(frame.x), primary.y + primary.height - (cut(frame.y) + height), width, height};
}

GdkRectangle windowRect(GtkWindow* window) {
    GdkRectangle rect{};
    gtk_window_get_position(window, &rect.x, &rect.y);
    gtk_window_get_size(window, &rect.width, &rect.height);
    // Adding the title bar makes the rectangle span the same frame that placeWindow and setFrameOf
    // work with.
    rect.height += titleBarHeight(window);
    return rect;
}

void placeWindow(GtkWindow* window, const GdkRectangle& rect) {
    // gtk_window_resize takes the size without the title bar, so the bar's height is taken off
    // here; both sides stay at least 1.
    gtk_window_resize(window, std::max(1, rect.width), std::max(1, rect.height - titleBarHeight(window)));
    gtk_window_move(window, rect.x, rect.y);
}

// Both limits are replaced together; passing an empty limit drops that bound.
void setSizeLimits(GtkWindow* window, SizeLimit minimum, SizeLimit maximum) {
    Limits& limits = limitsOf(window);
    limits.minimum = minimum;
    limits.maximum = maximum;
    applyLimits(window, limits);
}

SizeLimit maximumSize(GtkWindow* window) { return limitsOf(window).maximum; }

void installWindowHandlers(link::LinkServer& link) {
    link.handle([](const link::WindowObserve& call, link::Peer) {
        auto controller = controllerOf(call.controller);
        if (!controller) return false;
        GtkWindow* window = controller->window();
        // Observing a window twice keeps the first Watch, so its signals are never connected
        // twice.
        if (g_object_get_data(G_OBJECT(window), kWatchKey)) return true;
        auto* watch = new Watch();
        watch->controller = controller->identifier();
        const GdkRectangle frame = windowRect(window);
        watch->width = frame.width;
        watch->height = frame.height;
        // An unrealized window has no GDK surface and counts as not in full screen.
        if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window)))
            watch->fullscreen = gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN;
        g_object_set_data_full(G_OBJECT(window), kWatchKey, watch, [](gpointer p) { delete static_cast<Watch*>(p); });
        // The three handlers share one Watch pointer, which the window's data owns.
        g_signal_connect_after(window, "size-allocate", G_CALLBACK(onSizeAllocate), watch);
        g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), watch);
        g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), watch);
        return true;
    });
    link.handle([](const link::WindowFrame& call, link::Peer) {
        auto controller = controllerOf(call.controller);
        // An unknown or closed window reports an all-zero frame.
        return pageFrame(controller ? frameOf(controller->window()) : ScreenFrame{});
    });
    link.handle([](const link::WindowSetFrame& call, link::Peer) {
        // A missing or null coordinate (NaN or an infinity in JSON) counts as 0.
        const ScreenFrame frame{call.x.value_or(0), call.y.value_or(0), call.width.value_or(0), call.height.value_or(0)};
        if (auto controller = controllerOf(call.controller)) setFrameOf(controller->window(), frame);
        return link::NoResult{};
    });
    link.handle([](const link::WindowVisibleFrame&, link::Peer) {
        GdkRectangle area{0, 0, 0, 0};
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? (gdk_display_get_primary_monitor(display) ?: gdk_display_get_monitor(display, 0)) : nullptr;
        if (!monitor) return pageFrame({});
        // The work area leaves out panels and docks, and is converted against the whole primary
        // screen so it lines up with window frames.
        gdk_monitor_get_workarea(monitor, &area);
        return pageFrame(pageFrameFromGtk(area, primaryScreenGeometry()));
    });
    link.handle([](const link::WindowMinimize& call, link::Peer) {
        if (auto controller = controllerOf(call.controller)) gtk_window_iconify(controller->window());
        return link::NoResult{};
    });
    link.handle([](const link::WindowToggleFullscreen& call, link::Peer) {
        auto controller = controllerOf(call.controller);
        if (!controller) return link::NoResult{};
        GtkWindow* window = controller->window();
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
        // The state is read from the surface, so a window that is not yet realized is treated as
        // not in full screen and gets entered.
        const bool fullscreen = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN);
        if (fullscreen) {
            gtk_window_unfullscreen(window);
            return link::NoResult{};
        }
        // Lifting the maximum before the request keeps the old maximum hint from capping the
        // full-screen size; windows that no page observes have no Watch and skip this step.
        if (auto* watch = static_cast<Watch*>(g_object_get_data(G_OBJECT(window), kWatchKey)))
            willEnterFullscreen(window, *watch);
        gtk_window_fullscreen(window);
        return link::NoResult{};
    });
    link.handle([](const link::WindowTitle& call, link::Peer) {
        if (auto controller = controllerOf(call.controller)) gtk_window_set_title(controller->window(), call.title.c_str());
        return link::NoResult{};
    });
    link.handle([](const link::WindowOpen& call, link::Peer) {
        // Returns false to the page when the number of windows that pages opened has reached its
        // bound.
        if (!WindowController::mayOpenAnother()) {
            Logger::warning("Too many windows open; new window refused: %@", call.url);
            return false;
        }
        // Related to an open shell window's view: every window in the one page process.
        WebKitWebView* related = nullptr;
        // The main window's view is preferred; failing that, the first open window with a web view
        // is used, so the new view shares that page process.
        if (auto main = TessiroManager::shared().windowController(); main && main->webView()) related = main->webView();
        for (const auto& open : WindowController::all())
            if (!related && open->webView()) related = open->webView();
        auto controller = WindowController::initWithURL(call.url, related);
        // False when loading the window failed.
        if (!controller->window()) return false;
        // Shown, and key; it goes when the user closes it.
        controller->showWindow();
        return true;
    });
    link.handle([](const link::WindowReopenFirst&, link::Peer) {
        // Does nothing when there is no main controller.
        if (auto controller = TessiroManager::shared().windowController()) controller->makeKeyAndOrderFront();
        return link::NoResult{};
    });
}

}  // namespace quillon
