#pragma once

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/DefaultsStore.h"

namespace quillon {

// The user's defaults as one JSON object in a file, rewritten atomically
// (a temporary file renamed over the old one) on every change.
class JsonDefaultsStore : public DefaultsStore {
public:
    explicit JsonDefaultsStore(std::filesystem::path file);

    // ${XDG_CONFIG_HOME:-$HOME/.config}/<bundle identifier>/defaults.json
    static std::filesystem::path standardPath();

    std::optional<nlohmann::json> value(const std::string& key) const override;
    void setValue(const std::string& key, const nlohmann::json& value) override;
    void removeValue(const std::string& key) override;
    nlohmann::json dictionaryRepresentation() const override;

    const std::filesystem::path& path() const { return file_; }

private:
    void save();
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quillon
