#include "shell/page/LinkDefaultsStore.h"

#include "platform/link/Link.h"
#include "platform/link/Arguments.h"

namespace quillon {

LinkDefaultsStore::LinkDefaultsStore(link::LinkClient& link) : link_(link) {
    link_.on("defaults.changed", [this](const nlohmann::json& change) {
        if (!change.is_object()) return;
        if (auto serial = change.find("serial"); serial != change.end() && serial->is_number_unsigned()) {
            std::lock_guard lock(changesMutex_);
            if (heardChanges_.erase(serial->get<std::uint64_t>())) return;
        }
        auto entries = change.find("entries");
        notifyChanged(entries != change.end() && entries->is_object() ? *entries : nlohmann::json::object());
    });
}

std::optional<nlohmann::json> LinkDefaultsStore::value(const std::string& key) const {
    const nlohmann::json reply = link_.call("defaults.value", {{"key", key}});
    return link::Arguments(reply).find<nlohmann::json>("value");
}

void LinkDefaultsStore::setValue(const std::string& key, const nlohmann::json& value) {
    changedHere(link_.call("defaults.set", {{"key", key}, {"value", value}}));
}

void LinkDefaultsStore::removeValue(const std::string& key) {
    changedHere(link_.call("defaults.remove", {{"key", key}}));
}

void LinkDefaultsStore::changedHere(const nlohmann::json& reply) {
    if (!reply.is_object()) return;
    auto serial = reply.find("serial");
    if (serial == reply.end() || !serial->is_number_unsigned()) return;
    {
        std::lock_guard lock(changesMutex_);
        heardChanges_.insert(serial->get<std::uint64_t>());
    }
    auto entries = reply.find("entries");
    notifyChanged(entries != reply.end() && entries->is_object() ? *entries : nlohmann::json::object());
}

nlohmann::json LinkDefaultsStore::dictionaryRepresentation() const {
    nlohmann::json all = link_.call("defaults.all");
    return all.is_object() ? all : nlohmann::json::object();
}

}  // namespace quillon
