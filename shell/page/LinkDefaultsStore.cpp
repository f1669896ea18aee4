/*
 * Keeps the page's defaults observers in step with the app without telling them of a change twice.
 * Each write from this process records the serial of its change and notifies observers at once.
 * When the link's change message arrives with a recorded serial, it is dropped and the serial
 * forgotten.
 */
#include "shell/page/LinkDefaultsStore.h"

#include "platform/link/Link.h"

namespace quillon {

LinkDefaultsStore::LinkDefaultsStore(link::LinkClient& link) : link_(link) {
    link_.on([this](const link::DefaultsChanged& change) {
        {
            std::lock_guard lock(changesMutex_);
            // erase returns 1 only for a recorded serial: that message is skipped and the serial
            // removed, while any other change notifies observers.
            if (heardChanges_.erase(change.serial)) return;
        }
        notifyChanged(change.entries.is_object() ? change.entries : nlohmann::json::object());
    });
}

std::optional<nlohmann::json> LinkDefaultsStore::value(const std::string& key) const {
    return link_.call(link::DefaultsValue{key}).value_or({}).value;
}

void LinkDefaultsStore::setValue(const std::string& key, const nlohmann::json& value) {
    changedHere(link_.call(link::DefaultsSet{key, value}).value_or({}));
}

void LinkDefaultsStore::removeValue(const std::string& key) {
    changedHere(link_.call(link::DefaultsRemove{key}).value_or({}));
}

void LinkDefaultsStore::changedHere(const link::DefaultsChange& change) {
    // An answer without a serial records nothing and notifies no one.
    if (!change.serial) return;
    {
        // The mutex guards heardChanges_, which both this method and the message handler change.
        std::lock_guard lock(changesMutex_);
        heardChanges_.insert(*change.serial);
    }
    // Entries that are missing or not an object are passed on as an empty object.
    const nlohmann::json entries = change.entries.value_or(nullptr);
    notifyChanged(entries.is_object() ? entries : nlohmann::json::object());
}

nlohmann::json LinkDefaultsStore::dictionaryRepresentation() const {
    nlohmann::json all = link_.call(link::DefaultsAll{}).value_or(nullptr);
    return all.is_object() ? all : nlohmann::json::object();
}

}  // namespace quillon
