#include "shell/page/Window.h"
#include "platform/link/Arguments.h"

#include <cmath>
#include <vector>

#include "shell/page/Event.h"
#include "shell/page/HostLink.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/WindowControllerHandle.h"

namespace quillon {
namespace {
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
    x_ = getX();
    y_ = getY();
    // The window's reports come to this object from now on.
    if (auto id = controllerId()) HostLink::call("window.observe", {{"controller", *id}});
}

Window::~Window() { std::erase(liveWindows(), this); }

std::optional<std::uint64_t> Window::controllerId() const {
    if (!windowController_) return std::nullopt;
    return windowController_->identifier();
}

Window::Frame Window::frame() const {
    auto id = controllerId();
    if (!id) return {};
    const nlohmann::json reply = HostLink::call("window.frame", {{"controller", *id}});
    const link::Arguments frame(reply);
    auto number = [&](const char* key) { return frame.find<double>(key).value_or(0.0); };
    return {number("x"), number("y"), number("width"), number("height")};
}

void Window::setFrame(const Frame& frame) {
    if (auto id = controllerId())
        HostLink::call("window.setFrame", {{"controller", *id},
                                           {"x", frame.x},
                                           {"y", frame.y},
                                           {"width", frame.width},
                                           {"height", frame.height}});
}

void Window::open(const std::optional<std::string>& url) {
    if (url) HostLink::call("window.open", {{"url", *url}});
}

void Window::reopenFirst() { HostLink::call("window.reopenFirst"); }

void Window::move(double x, double y) {
    if (!controllerId()) return;
    Frame target = frame();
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
    oldRestoreFrame_ = frame();
    if (!controllerId()) return;
    const nlohmann::json area = HostLink::call("window.visibleFrame");
    const link::Arguments given(area);
    auto number = [&](const char* key) { return given.find<double>(key).value_or(0.0); };
    const Frame visible{number("x"), number("y"), number("width"), number("height")};
    setFrame(visible);
}

void Window::restore() { setFrame(oldRestoreFrame_); }

void Window::minimize() {
    if (auto id = controllerId()) HostLink::call("window.minimize", {{"controller", *id}});
}

void Window::toggleFullscreen() {
    if (auto id = controllerId()) HostLink::call("window.toggleFullscreen", {{"controller", *id}});
}

void Window::title(const std::optional<std::string>& text) {
    if (!text) return;
    if (auto id = controllerId()) HostLink::call("window.title", {{"controller", *id}, {"title", *text}});
}

void Window::windowClosed() {
    windowController_.reset();
    webView_.reset();
}

void Window::triggerEvent(const std::string& name, const std::optional<nlohmann::json>& data) {
    if (webView_) Event::triggerEvent(name, data, "window", webView_->mainFrameContext());
}

void Window::hostEvent(const nlohmann::json& message) {
    const link::Arguments arguments(message);
    const auto id = arguments.required<std::uint64_t>("controller");
    const auto name = arguments.required<std::string>("name");
    const std::optional<nlohmann::json> data = arguments.optional<nlohmann::json>("data");
    // A listener may close a window, or make one: go over a copy.
    const std::vector<Window*> windows = liveWindows();
    for (Window* window : windows) {
        if (std::find(liveWindows().begin(), liveWindows().end(), window) == liveWindows().end()) continue;
        if (window->controllerId() != id) continue;
        if (name == "closed")
            window->windowClosed();
        else
            window->triggerEvent(name, data);
    }
}

}  // namespace quillon
