#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillon {

// The user's defaults: a small property store of JSON values by key. The app
// process owns the real one (a JSON file); tests use an in-memory store.
class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;

    virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
    virtual void setValue(const std::string& key, const nlohmann::json& value) = 0;
    virtual void removeValue(const std::string& key) = 0;
    // Every key with its value, as one JSON object.
    virtual nlohmann::json dictionaryRepresentation() const { return nlohmann::json::object(); }

    // Observers of every change of this store, whoever made it, once per
    // change with every entry as it stood right after that change; called on
    // the thread that made the change (or, for a store of another process,
    // that heard of it).
    using Observer = std::function<void(const nlohmann::json& entries)>;
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t token);

    // The process's store: the file store in the app process, the app's over
    // the link in a page process, set at start (ServiceNotSet before).
    static DefaultsStore& standard();
    static void setStandard(std::shared_ptr<DefaultsStore> store);
    // The same store, shared with the caller.
    static std::shared_ptr<DefaultsStore> standardStore();

protected:
    // Tells every observer that the store changed; its entries now.
    void notifyChanged(const nlohmann::json& entries);

private:
    std::mutex observersMutex_;
    std::uint64_t nextObserver_ = 1;
    std::map<std::uint64_t, Observer> observers_;
};

}  // namespace quillon
