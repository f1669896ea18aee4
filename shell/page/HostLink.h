#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/link/Link.h"

namespace quillon {

// How the page's script objects reach the app process, which holds the
// windows, menus and the desktop's services: declared calls that wait for
// the app's answer, and the app's reports to the objects. The page process
// goes through its link; tests put a fake of the app side in its place.
class HostLink {
public:
    using Transport = std::function<link::Result<nlohmann::json>(const std::string& name, const nlohmann::json& arguments)>;

    template <link::Call C>
    static link::Result<typename C::Result> call(const C& arguments) {
        return link::LinkClient::read<typename C::Result>(request(std::string(C::kName), link::encode(arguments)));
    }
    static link::Result<nlohmann::json> request(const std::string& name, const nlohmann::json& arguments);
    // None puts the page process's link back.
    static void setTransport(Transport transport);

    // Hands the app's reports (window.event, app.event, menu.chosen) that
    // come over the link to the objects.
    static void listen(link::LinkClient& link);
};

}  // namespace quillon
