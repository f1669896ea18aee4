#include "shell/page/HostLink.h"

#include "platform/link/Arguments.h"
#include "platform/link/Link.h"
#include "shell/page/App.h"
#include "shell/page/Menu.h"
#include "shell/page/Window.h"

namespace quillon {
namespace {
HostLink::Transport& transport() {
    static HostLink::Transport current;
    return current;
}
}  // namespace

nlohmann::json HostLink::call(const std::string& name, const nlohmann::json& arguments) {
    if (transport()) return transport()(name, arguments);
    auto& link = link::LinkClient::shared();
    return link.connected() ? link.call(name, arguments) : nlohmann::json();
}

void HostLink::setTransport(Transport replacement) { transport() = std::move(replacement); }

void HostLink::deliver(const nlohmann::json& message) {
    const auto kind = link::Arguments(message).required<std::string>("kind");
    if (kind == "window") Window::hostEvent(message);
    else if (kind == "app") App::hostEvent(message);
    else if (kind == "menu") MenuItem::hostEvent(message);
}

}  // namespace quillon
