#pragma once

#include <memory>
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

    // The process's store; the app process installs the file store at start.
    // Until then an in-memory store stands in, so nothing touches the disk.
    static DefaultsStore& standard();
    static void setStandard(std::shared_ptr<DefaultsStore> store);
};

}  // namespace quillon
