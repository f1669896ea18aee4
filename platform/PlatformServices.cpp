// The process-wide platform services: each is the one its process sets.
#include <mutex>
#include <vector>

#include "platform/DefaultsStore.h"
#include "platform/NotificationCenter.h"
#include "platform/ServiceSlot.h"
#include "platform/Workspace.h"

namespace quillon {
namespace {
// Each slot's name goes into the ServiceNotSet message thrown while the slot is empty, so a
// process that never set a service learns which one.
ServiceSlot<DefaultsStore> standardDefaults("defaults store");
ServiceSlot<NotificationCenter> defaultNotificationCenter("notification center");
ServiceSlot<Workspace> sharedWorkspace("workspace");
}  // namespace

DefaultsStore& DefaultsStore::standard() { return standardDefaults.get(); }
void DefaultsStore::setStandard(std::shared_ptr<DefaultsStore> store) { standardDefaults.set(std::move(store)); }
// Unlike standard(), this hands out shared ownership, so the caller keeps the store alive even if
// another store is set later.
std::shared_ptr<DefaultsStore> DefaultsStore::standardStore() { return standardDefaults.shared(); }

// Tokens count up from nextObserver_ and are not handed out twice, so removing one observer never
// removes a later one; an unknown token erases nothing.
std::uint64_t DefaultsStore::addObserver(Observer observer) {
    std::lock_guard lock(observersMutex_);
    observers_[nextObserver_] = std::move(observer);
    return nextObserver_++;
}

void DefaultsStore::removeObserver(std::uint64_t token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

// The observers are copied under the lock and called after it is released, so an observer may add
// or remove observers without deadlock; one removed meanwhile still gets this round's call.
void DefaultsStore::notifyChanged(const nlohmann::json& entries) {
    std::vector<Observer> observers;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer(entries);
}

NotificationCenter& NotificationCenter::defaultCenter() { return defaultNotificationCenter.get(); }
void NotificationCenter::setDefaultCenter(std::shared_ptr<NotificationCenter> center) {
    defaultNotificationCenter.set(std::move(center));
}

Workspace& Workspace::shared() { return sharedWorkspace.get(); }
void Workspace::setShared(std::shared_ptr<Workspace> workspace) { sharedWorkspace.set(std::move(workspace)); }

}  // namespace quillon
