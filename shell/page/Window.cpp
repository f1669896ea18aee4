/*
 * Each Window adds itself to a process-wide list of live windows when made and removes itself when
 * destroyed, and hostEvent walks that list to send the app's window reports to every object whose
 * controller identifier matches. Geometry calls read the current frame from the app through
 * HostLink, change only the fields asked for and send the whole frame back, so move keeps the size
 * and resize keeps the origin. Each call that needs the window looks up the controller identifier
 * first and does nothing once a close has released the controller.
 */
#include "shell/page/Window.h"

#include <cmath>
#include <vector>

#include "shell/page/Event.h"
#include "shell/page/HostLink.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/WindowControllerHandle.h"

namespace quillon {
namespace {
// Raw pointers that own nothing: a Window is listed from its constructor to its destructor, and
// the function-local static exists before the first Window is made.
std::vector<Window*>& liveWindows() {
    static std::vector<Window*> windows;
    return windows;
}

// A script number cut toward zero to a whole number.
double whole(double value) { return std::isfinite(value) ? std::trunc(value) : 0; }
}  // namespace

Window::Window(const std::shared_ptr<WindowControllerHandle>& windowController,
               const std::shared_ptr<WebViewHandle>& webView)
    : windowController_(windowController), webView_(webView) {
    liveWindows().push_back(this);
    // Read once, here; with no controller frame() gives an all-zero frame, so both stay 0.
    x_ = getX();
    y_ = getY();
    // The window's reports come to this object from now on.
    if (auto id = controllerId()) HostLink::call(link::WindowObserve{*id});
}

Window::~Window() { std::erase(liveWindows(), this); }

std::optional<std::uint64_t> Window::controllerId() const {
    if (!windowController_) return std::nullopt;
    return windowController_->identifier();
}

Window::Frame Window::frame() const {
    auto id = controllerId();
    if (!id) return {};
    // A failed call becomes an all-zero frame through value_or.
    const link::PageFrame frame = HostLink::call(link::WindowFrame{*id}).value_or({});
    return {frame.x, frame.y, frame.width, frame.height};
}

void Window::setFrame(const Frame& frame) {
    if (auto id = controllerId())
        HostLink::call(link::WindowSetFrame{*id, frame.x, frame.y, frame.width, frame.height});
}

void Window::open(const std::optional<std::string>& url) {
    if (url) HostLink::call(link::WindowOpen{*url});
}

void Window::reopenFirst() { HostLink::call(link::WindowReopenFirst{}); }

void Window::move(double x, double y) {
    if (!controllerId()) return;
    Frame target = frame();
    // For example, move(10.7, -3.2) sends x 10 and y -3 with the width and height unchanged; NaN
    // or infinity becomes 0.
    target.x = whole(x);
    target.y = whole(y);
    setFrame(target);
}

void Window::resize(double width, double height) {
    if (!controllerId()) return;
    Frame target = frame();
    target.width = whole(width);
    target.height = whole(height);
    setFrame(target);
}

void Window::maximize() {
    // The frame is saved before the controller check, so without a controller the saved frame is
    // all zero.
    oldRestoreFrame_ = frame();
    if (!controllerId()) return;
    const link::PageFrame area = HostLink::call(link::WindowVisibleFrame{}).value_or({});
    setFrame({area.x, area.y, area.width, area.height});
}

void Window::restore() { setFrame(oldRestoreFrame_); }

void Window::minimize() {
    if (auto id = controllerId()) HostLink::call(link::WindowMinimize{*id});
}

void Window::toggleFullscreen() {
    if (auto id = controllerId()) HostLink::call(link::WindowToggleFullscreen{*id});
}

void Window::title(const std::optional<std::string>& text) {
    if (!text) return;
    if (auto id = controllerId()) HostLink::call(link::WindowTitle{*id, *text});
}

// After this controllerId() is empty and triggerEvent does nothing, so every later call on this
// object is a no-op.
void Window::windowClosed() {
    windowController_.reset();
    webView_.reset();
}

void Window::triggerEvent(const std::string& name, const std::optional<nlohmann::json>& data) {
    if (webView_) Event::triggerEvent(name, data, "window", webView_->mainFrameContext());
}

void Window::hostEvent(const link::WindowEvent& message) {
    const std::uint64_t id = message.controller;
    const std::string& name = message.name;
    const std::optional<nlohmann::json>& data = message.data;
    // A listener may close a window, or make one: go over a copy.
    const std::vector<Window*> windows = liveWindows();
    for (Window* window : windows) {
        // This skips a window destroyed by an earlier listener in this loop, whose pointer in the
        // copy would dangle. A window made during the loop is not in the copy and gets no event.
        // Several objects sharing one controller each receive it.
        if (std::find(liveWindows().begin(), liveWindows().end(), window) == liveWindows().end()) continue;
        if (window->controllerId() != id) continue;
        if (name == "closed")
            window->windowClosed();
        else
            window->triggerEvent(name, data);
    }
}

}  // namespace quillon
