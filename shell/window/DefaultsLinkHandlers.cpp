#include "shell/window/DefaultsLinkHandlers.h"

#include <cstdint>
#include <mutex>

#include "platform/DefaultsStore.h"
#include "platform/link/Link.h"

namespace quillon {
namespace {

// The store's changes, numbered, each with its entries: a page process that
// made a change hears of it in the answer to its call and knows the message
// that follows for the same change by its number.
struct Changes {
    std::mutex mutex;
    std::uint64_t serial = 0;
    nlohmann::json entries;

    link::DefaultsChanged record(const nlohmann::json& changed) {
        std::lock_guard lock(mutex);
        entries = changed;
        return {++serial, entries};
    }
    std::uint64_t last() {
        std::lock_guard lock(mutex);
        return serial;
    }
    // The last change, when one came after `before`; an empty one otherwise.
    link::DefaultsChange since(std::uint64_t before) {
        std::lock_guard lock(mutex);
        if (serial == before) return {};
        return {serial, entries};
    }
};

}  // namespace

std::shared_ptr<void> installDefaultsLinkHandlers(link::LinkServer& link) {
    // The store of this moment: the app's file store, set before the shell starts.
    std::shared_ptr<DefaultsStore> store = DefaultsStore::standardStore();
    auto changes = std::make_shared<Changes>();
    link.handle([store](const link::DefaultsValue& call, link::Peer) { return link::DefaultsValueOf{store->value(call.key)}; });
    link.handle([store, changes](const link::DefaultsSet& call, link::Peer) {
        const std::uint64_t before = changes->last();
        store->setValue(call.key, call.value);
        return changes->since(before);
    });
    link.handle([store, changes](const link::DefaultsRemove& call, link::Peer) {
        const std::uint64_t before = changes->last();
        store->removeValue(call.key);
        return changes->since(before);
    });
    link.handle([store](const link::DefaultsAll&, link::Peer) { return store->dictionaryRepresentation(); });
    const auto token = store->addObserver(
        [&link, changes](const nlohmann::json& entries) { link.post(changes->record(entries)); });
    return std::shared_ptr<void>(nullptr, [store, token](void*) { store->removeObserver(token); });
}

}  // namespace quillon
