#include "platform/gtk/JsonDefaultsStore.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <glib.h>

#include "quillon/core/PathHelper.h"
#include "quillon/core/SystemLog.h"

namespace quillon {

JsonDefaultsStore::JsonDefaultsStore(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) values_ = std::move(parsed);
}

std::filesystem::path JsonDefaultsStore::standardPath() {
    auto& paths = PathHelper::shared();
    return std::filesystem::path(paths.configDirectory()) / paths.bundleIdentifier() / "defaults.json";
}

std::optional<nlohmann::json> JsonDefaultsStore::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

void JsonDefaultsStore::setValue(const std::string& key, const nlohmann::json& value) {
    nlohmann::json entries;
    {
        std::lock_guard lock(mutex_);
        values_[key] = value;
        save();
        entries = values_;
    }
    notifyChanged(entries);
}

void JsonDefaultsStore::removeValue(const std::string& key) {
    nlohmann::json entries;
    {
        std::lock_guard lock(mutex_);
        if (!values_.erase(key)) return;
        save();
        entries = values_;
    }
    notifyChanged(entries);
}

nlohmann::json JsonDefaultsStore::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void JsonDefaultsStore::save() {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    const std::string text = values_.dump(2);
    GError* error = nullptr;
    // g_file_set_contents writes a temporary file and renames it over the old one.
    if (!g_file_set_contents(file_.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
        SystemLog::log("Could not write the defaults: %@", {error->message});
        g_error_free(error);
    }
}

}  // namespace quillon
