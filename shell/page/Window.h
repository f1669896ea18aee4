#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/link/Protocol.h"
#include "quillon/script/Class.h"

namespace quillon {

class WebViewHandle;
class WindowControllerHandle;

// `Tessiro.Window`, one per shell window. It holds the controller and web
// view that the window had when it was made until that window closes, moves,
// sizes and titles that window through the app process, and fires the
// window's events ("resize", "minimized", "restore", "enter-fullscreen",
// "leave-fullscreen") on the page's `window`.
//
// Frames are in screen points with the origin at the bottom-left corner of the
// primary screen, y upwards; a frame is the whole window.
class Window {
public:
    struct Frame {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Frame&) const = default;
    };

    Window(const std::shared_ptr<WindowControllerHandle>& windowController, const std::shared_ptr<WebViewHandle>& webView);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    static void describe(script::ClassBuilder<Window>& c) {
        c.name("Window");
        c.method("open:", &Window::open);
        c.method("reopenFirst", &Window::reopenFirst);
        c.method("move:y:", &Window::move, "move");
        c.method("resize:height:", &Window::resize, "resize");
        c.method("minimize", &Window::minimize);
        c.method("maximize", &Window::maximize);
        c.method("toggleFullscreen", &Window::toggleFullscreen);
        c.method("title:", &Window::title);
        c.method("restore", &Window::restore);
        c.property("isMaximized", &Window::isMaximized);
        c.property("x", &Window::x);
        c.property("y", &Window::y);
    }

    // A new shell window on the page (resolved against the resources folder).
    void open(const std::optional<std::string>& url);
    // The main shell window becomes the key window, in front.
    void reopenFirst();
    void move(double x, double y);
    void resize(double width, double height);
    void minimize();
    // Saves the frame, then fills the visible area of the main screen.
    void maximize();
    void toggleFullscreen();
    void title(const std::optional<std::string>& text);
    // The frame saved by the last maximize (all zero before the first).
    void restore();

    // Fixed when the object is made; nothing changes them afterwards.
    bool isMaximized() const { return isMaximized_; }
    double x() const { return x_; }
    double y() const { return y_; }
    // The origin of the window's frame now; 0 without a window.
    double getX() const { return frame().x; }
    double getY() const { return frame().y; }

    std::shared_ptr<WindowControllerHandle> windowController() const { return windowController_; }
    std::shared_ptr<WebViewHandle> webView() const { return webView_; }

    // The app's report on a window: an event to fire, or the window's
    // close, which releases the controller and the web view.
    static void hostEvent(const link::WindowEvent& message);

private:
    std::optional<std::uint64_t> controllerId() const;
    Frame frame() const;
    void setFrame(const Frame& frame);
    void windowClosed();
    void triggerEvent(const std::string& name, const std::optional<nlohmann::json>& data = std::nullopt);

    Frame oldRestoreFrame_;
    bool isMaximized_ = false;
    double x_ = 0, y_ = 0;
    std::shared_ptr<WindowControllerHandle> windowController_;
    std::shared_ptr<WebViewHandle> webView_;
};

}  // namespace quillon
