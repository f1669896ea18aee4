#include "shell/window/DefaultsLinkHandlers.h"

#include "platform/DefaultsStore.h"
#include "platform/link/Link.h"

namespace quillon {

std::shared_ptr<void> installDefaultsLinkHandlers(link::LinkServer& link) {
    link.handle("defaults.value", [](const nlohmann::json& arguments) -> nlohmann::json {
        auto value = DefaultsStore::standard().value(arguments.value("key", ""));
        if (!value) return nlohmann::json::object();
        return {{"value", *value}};
    });
    link.handle("defaults.set", [](const nlohmann::json& arguments) -> nlohmann::json {
        if (!arguments.is_object() || !arguments.contains("value")) return false;
        DefaultsStore::standard().setValue(arguments.value("key", ""), arguments["value"]);
        return true;
    });
    link.handle("defaults.remove", [](const nlohmann::json& arguments) -> nlohmann::json {
        DefaultsStore::standard().removeValue(arguments.value("key", ""));
        return true;
    });
    link.handle("defaults.all", [](const nlohmann::json&) -> nlohmann::json {
        return DefaultsStore::standard().dictionaryRepresentation();
    });
    DefaultsStore* store = &DefaultsStore::standard();
    const auto token = store->addObserver([&link] { link.post("defaults.changed", nlohmann::json::object()); });
    return std::shared_ptr<void>(nullptr, [store, token](void*) { store->removeObserver(token); });
}

}  // namespace quillon
