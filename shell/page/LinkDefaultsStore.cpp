#include "shell/page/LinkDefaultsStore.h"

#include "platform/link/Link.h"
#include "platform/link/Arguments.h"

namespace quillon {

LinkDefaultsStore::LinkDefaultsStore(link::LinkClient& link) : link_(link) {
    link_.on("defaults.changed", [this](const nlohmann::json&) { notifyChanged(); });
}

std::optional<nlohmann::json> LinkDefaultsStore::value(const std::string& key) const {
    const nlohmann::json reply = link_.call("defaults.value", {{"key", key}});
    return link::Arguments(reply).find<nlohmann::json>("value");
}

void LinkDefaultsStore::setValue(const std::string& key, const nlohmann::json& value) {
    link_.call("defaults.set", {{"key", key}, {"value", value}});
}

void LinkDefaultsStore::removeValue(const std::string& key) {
    link_.call("defaults.remove", {{"key", key}});
}

nlohmann::json LinkDefaultsStore::dictionaryRepresentation() const {
    nlohmann::json all = link_.call("defaults.all");
    return all.is_object() ? all : nlohmann::json::object();
}

}  // namespace quillon
