#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillon {

// How the page's script objects reach the app process, which holds the
// windows, menus and the desktop's services: calls that wait for the app's
// answer (null when there is no app), and the app's messages to the objects.
// The page process goes through its link; tests put a fake of the app side in
// its place.
class HostLink {
public:
    using Transport = std::function<nlohmann::json(const std::string& name, const nlohmann::json& arguments)>;

    static nlohmann::json call(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object());
    // None puts the page process's link back.
    static void setTransport(Transport transport);

    // The name of the app's messages to the objects; each carries its "kind"
    // ("window", "app" or "menu") and what that kind needs.
    static constexpr const char* kEventMessage = "objects.event";
    static void deliver(const nlohmann::json& message);
};

}  // namespace quillon
