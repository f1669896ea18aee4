/*
 * Builds page events as script text and evaluates it in the main frame's context. Every overload
 * ends in eventScript or the CustomEvent form; the data goes in as JSON text, while name and
 * target go in raw, so a name must not hold a quote and a target must be a script expression.
 */
#include "shell/page/Event.h"

#include "quillon/core/Format.h"
#include "shell/common/Json.h"

namespace quillon {
namespace {

// The data as pretty-printed JSON text, or null.
std::string dataText(const std::optional<nlohmann::json>& data) {
    if (!data)
        return "null";
    // Data that JSONString cannot write falls back to null as well.
    return JSONString(*data).value_or("null");
}

void evaluate(const script::Context& mainFrame, const std::string& script) {
    // An empty context, as for a view with no main frame, skips the script.
    if (!mainFrame)
        return;
    // The result, and an exception the page's listeners threw, are dropped.
    mainFrame.evaluate(script);
}

}  // namespace

void Event::triggerEvent(std::string_view name, const script::Context& mainFrame) {
    // With no data given, the event still gets an empty object rather than null.
    triggerEvent(name, nlohmann::json::object(), "document", mainFrame);
}

void Event::triggerEvent(std::string_view name, const nlohmann::json& data, const script::Context& mainFrame) {
    triggerEvent(name, data, "document", mainFrame);
}

void Event::triggerEvent(std::string_view name, const std::optional<nlohmann::json>& data, std::string_view target,
                         const script::Context& mainFrame) {
    evaluate(mainFrame, eventScript(name, dataText(data), target));
}

void Event::triggerDomEvent(std::string_view name, const std::optional<nlohmann::json>& data,
                            const script::Context& mainFrame) {
    // Here the data is the init dictionary itself, so the page sees it in detail only when it has
    // a detail key.
    evaluate(mainFrame, formatString("var e = new CustomEvent('%@', %@); document.dispatchEvent(e);",
                                     {std::string(name), dataText(data)}));
}

std::string Event::eventScript(std::string_view name, std::string_view json, std::string_view target) {
    // For example name "ready", json "{}" and target "window" dispatch a "ready" event with data
    // {} on window.
    return formatString(
        "var e = document.createEvent('Events'); e.initEvent('%@', true, false);  e.data=%@; %@.dispatchEvent(e);",
        {std::string(name), std::string(json), std::string(target)});
}

}  // namespace quillon
