#include "shell/window/DefaultsLinkHandlers.h"

#include "platform/DefaultsStore.h"
#include "platform/link/Arguments.h"
#include "platform/link/Link.h"

namespace quillon {

std::shared_ptr<void> installDefaultsLinkHandlers(link::LinkServer& link) {
    // The store of this moment: the app's file store, set before the shell starts.
    std::shared_ptr<DefaultsStore> store = DefaultsStore::standardStore();
    link.handle("defaults.value", [store](const nlohmann::json& arguments) -> nlohmann::json {
        auto value = store->value(link::Arguments(arguments).required<std::string>("key"));
        if (!value) return nlohmann::json::object();
        return {{"value", *value}};
    });
    link.handle("defaults.set", [store](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        const auto key = arguments.required<std::string>("key");
        store->setValue(key, arguments.required<nlohmann::json>("value"));
        return true;
    });
    link.handle("defaults.remove", [store](const nlohmann::json& arguments) -> nlohmann::json {
        store->removeValue(link::Arguments(arguments).required<std::string>("key"));
        return true;
    });
    link.handle("defaults.all", [store](const nlohmann::json&) -> nlohmann::json { return store->dictionaryRepresentation(); });
    const auto token = store->addObserver([&link] { link.post("defaults.changed", nlohmann::json::object()); });
    return std::shared_ptr<void>(nullptr, [store, token](void*) { store->removeObserver(token); });
}

}  // namespace quillon
