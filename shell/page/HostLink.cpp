/*
 * Sends the page's host requests through a replaceable transport function, kept in one
 * function-local static, or through the shared link client when that function is empty. listen
 * registers the handlers for the app's three kinds of reports.
 */
#include "shell/page/HostLink.h"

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

link::Result<nlohmann::json> HostLink::request(const std::string& name, const nlohmann::json& arguments) {
    if (transport()) return transport()(name, arguments);
    return link::LinkClient::shared().request(name, arguments);
}

void HostLink::setTransport(Transport replacement) { transport() = std::move(replacement); }

void HostLink::listen(link::LinkClient& link) {
    link.on(&Window::hostEvent);
    link.on(&App::hostEvent);
    link.on(&MenuItem::hostEvent);
}

}  // namespace quillon
