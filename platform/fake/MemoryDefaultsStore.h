/*
 * Keeps defaults in a sorted map behind a mutex and tells observers after each change, passing a
 * snapshot of every entry. The snapshot is taken under the lock, but observers are called after it
 * is released, so an observer may read or write the store again.
 */
#pragma once

#include <map>
#include <mutex>

#include "platform/DefaultsStore.h"

namespace quillon {

// Defaults kept in memory only (tests, and the stand-in until a process sets its store).
class MemoryDefaultsStore : public DefaultsStore {
public:
    std::optional<nlohmann::json> value(const std::string& key) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void setValue(const std::string& key, const nlohmann::json& value) override {
        nlohmann::json entries;
        {
            std::lock_guard lock(mutex_);
            values_[key] = value;
            entries = all();
        }
        notifyChanged(entries);
    }
    void removeValue(const std::string& key) override {
        nlohmann::json entries;
        {
            std::lock_guard lock(mutex_);
            // Removing a key that is not there changes nothing and notifies no one.
            if (!values_.erase(key)) return;
            entries = all();
        }
        notifyChanged(entries);
    }
    nlohmann::json dictionaryRepresentation() const override {
        std::lock_guard lock(mutex_);
        return all();
    }

private:
    nlohmann::json all() const {
        // Starts from an empty object, so an empty store yields {} rather than null.
        nlohmann::json entries = nlohmann::json::object();
        for (const auto& [key, value] : values_) entries[key] = value;
        return entries;
    }

    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> values_;
};

}  // namespace quillon
