// The process-wide platform services and their stand-ins until a process sets
// the real ones.
#include <mutex>
#include <vector>

#include "platform/DefaultsStore.h"
#include "platform/NotificationCenter.h"
#include "platform/Workspace.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/MemoryDefaultsStore.h"

namespace quillon {
namespace {
std::mutex servicesMutex;
std::shared_ptr<DefaultsStore> standardDefaults;
std::shared_ptr<NotificationCenter> defaultNotificationCenter;
std::shared_ptr<Workspace> sharedWorkspace;

class NoWorkspace : public Workspace {
public:
    bool openURL(const std::string&) override { return false; }
};

template <typename T, typename Fallback>
T& serviceOrFallback(std::shared_ptr<T>& slot) {
    std::lock_guard lock(servicesMutex);
    if (!slot) slot = std::make_shared<Fallback>();
    return *slot;
}
}  // namespace

DefaultsStore& DefaultsStore::standard() { return serviceOrFallback<DefaultsStore, MemoryDefaultsStore>(standardDefaults); }
void DefaultsStore::setStandard(std::shared_ptr<DefaultsStore> store) {
    std::lock_guard lock(servicesMutex);
    standardDefaults = std::move(store);
}

std::shared_ptr<DefaultsStore> DefaultsStore::standardStore() {
    standard();
    std::lock_guard lock(servicesMutex);
    return standardDefaults;
}

std::uint64_t DefaultsStore::addObserver(Observer observer) {
    std::lock_guard lock(observersMutex_);
    observers_[nextObserver_] = std::move(observer);
    return nextObserver_++;
}

void DefaultsStore::removeObserver(std::uint64_t token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

void DefaultsStore::notifyChanged() {
    std::vector<Observer> observers;
    {
        std::lock_guard lock(observersMutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer();
}

NotificationCenter& NotificationCenter::defaultCenter() {
    return serviceOrFallback<NotificationCenter, FakeNotificationCenter>(defaultNotificationCenter);
}
void NotificationCenter::setDefaultCenter(std::shared_ptr<NotificationCenter> center) {
    std::lock_guard lock(servicesMutex);
    defaultNotificationCenter = std::move(center);
}

Workspace& Workspace::shared() { return serviceOrFallback<Workspace, NoWorkspace>(sharedWorkspace); }
void Workspace::setShared(std::shared_ptr<Workspace> workspace) {
    std::lock_guard lock(servicesMutex);
    sharedWorkspace = std::move(workspace);
}

}  // namespace quillon
