#include "shell/window/DefaultsLinkHandlers.h"

#include <cstdint>
#include <mutex>

#include "platform/DefaultsStore.h"
#include "platform/link/Arguments.h"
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

    nlohmann::json record(const nlohmann::json& changed) {
        std::lock_guard lock(mutex);
        entries = changed;
        return {{"serial", ++serial}, {"entries", entries}};
    }
    std::uint64_t last() {
        std::lock_guard lock(mutex);
        return serial;
    }
    // The last change, when one came after `before`; an empty object otherwise.
    nlohmann::json since(std::uint64_t before) {
        std::lock_guard lock(mutex);
        if (serial == before) return nlohmann::json::object();
        return {{"serial", serial}, {"entries", entries}};
    }
};

}  // namespace

std::shared_ptr<void> installDefaultsLinkHandlers(link::LinkServer& link) {
    // The store of this moment: the app's file store, set before the shell starts.
    std::shared_ptr<DefaultsStore> store = DefaultsStore::standardStore();
    auto changes = std::make_shared<Changes>();
    link.handle("defaults.value", [store](const nlohmann::json& arguments) -> nlohmann::json {
        auto value = store->value(link::Arguments(arguments).required<std::string>("key"));
        if (!value) return nlohmann::json::object();
        return {{"value", *value}};
    });
    link.handle("defaults.set", [store, changes](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        const auto key = arguments.required<std::string>("key");
        auto value = arguments.required<nlohmann::json>("value");
        const std::uint64_t before = changes->last();
        store->setValue(key, value);
        return changes->since(before);
    });
    link.handle("defaults.remove", [store, changes](const nlohmann::json& arguments) -> nlohmann::json {
        const auto key = link::Arguments(arguments).required<std::string>("key");
        const std::uint64_t before = changes->last();
        store->removeValue(key);
        return changes->since(before);
    });
    link.handle("defaults.all", [store](const nlohmann::json&) -> nlohmann::json { return store->dictionaryRepresentation(); });
    const auto token = store->addObserver(
        [&link, changes](const nlohmann::json& entries) { link.post("defaults.changed", changes->record(entries)); });
    return std::shared_ptr<void>(nullptr, [store, token](void*) { store->removeObserver(token); });
}

}  // namespace quillon
