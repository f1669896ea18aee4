#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillon/script/Context.h"

namespace quillon {

// Page events: a short script, evaluated in the main frame's script context of
// a web view, that creates a generic DOM event (bubbling, not cancelable),
// gives it the data as `data` and dispatches it on the target before the call
// returns. An empty context (no web view) fires nothing; errors of the script
// stay in the page.
class Event {
public:
    // On "document", with an empty object as data.
    static void triggerEvent(std::string_view name, const script::Context& mainFrame);
    // On "document".
    static void triggerEvent(std::string_view name, const nlohmann::json& data, const script::Context& mainFrame);
    // On the target expression ("document" or "window"); no data, or data that
    // cannot be written as JSON, gives the event null data.
    static void triggerEvent(std::string_view name, const std::optional<nlohmann::json>& data,
                             std::string_view target, const script::Context& mainFrame);
    // A CustomEvent on "document", made with the data as its second argument
    // (the event's init dictionary: "detail", "bubbles", ...).
    static void triggerDomEvent(std::string_view name, const std::optional<nlohmann::json>& data,
                                const script::Context& mainFrame);

    // The script of a page event; name and target go in unchanged.
    static std::string eventScript(std::string_view name, std::string_view json, std::string_view target);
};

}  // namespace quillon
