/*
 * Keeps the user's defaults as one JSON object in memory, read once from the file when the store
 * is built and written back whole after every change. One mutex guards that object: setValue and
 * removeValue change it and save while holding the lock, then pass a copy to notifyChanged once
 * the lock is released. A file that exists but cannot be read or holds no JSON object is renamed
 * aside, so the store starts empty and the first save does not overwrite it.
 */
#include "platform/gtk/JsonDefaultsStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <glib.h>

#include "quillon/core/AtomicFile.h"
#include "quillon/core/PathHelper.h"
#include "quillon/core/SystemLog.h"

namespace quillon {

namespace {

// Moves an unreadable defaults file out of the way, to <file>.corrupt-<stamp>
// beside it, so that the next save does not destroy what may be recovered.
void keepAside(const std::filesystem::path& file) {
    GDateTime* now = g_date_time_new_now_utc();
    gchar* stamp = g_date_time_format(now, "%Y-%m-%d--%H-%M-%S");
    g_date_time_unref(now);
    const std::string base = file.string() + ".corrupt-" + stamp;
    g_free(stamp);
    // Takes the stamped name first, then "<base>-2", "<base>-3" and so on until nothing exists
    // there; symlink_status makes a dangling link count as taken.
    std::string aside = base;
    std::error_code ec;
    for (int number = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++number)
        aside = base + "-" + std::to_string(number);
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        SystemLog::write(SystemLog::Type::Default,
                         formatString("The defaults in %@ cannot be read nor kept aside (%@); starting from empty",
                                      {file.string(), std::strerror(errno)}));
        return;
    }
    SystemLog::write(SystemLog::Type::Default,
                     formatString("The defaults in %@ cannot be read; kept as %@, starting from empty",
                                  {file.string(), aside}));
}

}  // namespace

JsonDefaultsStore::JsonDefaultsStore(std::filesystem::path file) : file_(std::move(file)) {
    std::error_code ec;
    // A missing file is the normal first run: the store stays an empty object and nothing is
    // logged.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) return;
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    // With exceptions off, bad text parses to a discarded value, so it fails is_object just like a
    // valid array or number would.
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (in && parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    keepAside(file_);
}

std::filesystem::path JsonDefaultsStore::standardPath() {
    auto& paths = PathHelper::shared();
    return std::filesystem::path(paths.configDirectory()) / paths.bundleIdentifier() / "defaults.json";
}

std::optional<nlohmann::json> JsonDefaultsStore::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // Only an absent key gives nullopt; a stored JSON null comes back as a value.
    if (it == values_.end()) return std::nullopt;
    return *it;
}

void JsonDefaultsStore::setValue(const std::string& key, const nlohmann::json& value) {
    nlohmann::json entries;
    {
        std::lock_guard lock(mutex_);
        // Saving under the lock writes the files in the same order as the changes; the copy for
        // notifyChanged is taken before the lock is released.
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
        // erase counts what it removed: an absent key causes no save and no notification.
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
    // The folder is made private; if it cannot be made, the atomic write fails and the failure is
    // logged.
    g_mkdir_with_parents(file_.parent_path().c_str(), 0700);
    const std::string text = values_.dump(2);
    std::string failure;
    // The page keeps its tokens here, so a new file is the user's alone.
    if (!writeFileAtomically(file_, text, &failure, 0600))
        SystemLog::log("Could not write the defaults: %@", {failure});
}

}  // namespace quillon
