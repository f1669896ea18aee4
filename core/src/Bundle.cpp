/*
 * Wraps a bundle folder and the settings in its Info.json, and keeps one process-wide main bundle
 * behind a mutex. main builds it on first use from the running executable's location, and setMain
 * replaces it. Both hand out shared pointers, so a caller keeps the bundle it got even after a
 * later replacement.
 */
#include "quillon/core/Bundle.h"

#include <fstream>
#include <mutex>
#include <system_error>

namespace quillon {
namespace {

std::mutex mainMutex;
std::shared_ptr<const Bundle> mainBundle;

std::filesystem::path ownExecutable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : exe;
}

}  // namespace

// A missing, unreadable or non-object Info.json leaves an empty object, so every lookup then
// answers nullopt.
Bundle::Bundle(std::filesystem::path root) : root_(std::move(root)), info_(nlohmann::json::object()) {
    std::ifstream in(root_ / "Info.json");
    if (!in) return;
    auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) info_ = std::move(parsed);
}

std::shared_ptr<const Bundle> Bundle::main() {
    std::lock_guard lock(mainMutex);
    if (!mainBundle) mainBundle = std::make_shared<Bundle>(rootForExecutable(ownExecutable()));
    return mainBundle;
}

void Bundle::setMain(std::filesystem::path root) {
    // Built before the lock is taken, so reading Info.json does not hold up callers of main.
    auto bundle = std::make_shared<Bundle>(std::move(root));
    std::lock_guard lock(mainMutex);
    mainBundle = std::move(bundle);
}

std::filesystem::path Bundle::rootForExecutable(const std::filesystem::path& executable) {
    // The parent of the executable's folder: /opt/q/bin/quillon gives /opt/q.
    return executable.parent_path().parent_path();
}

std::filesystem::path Bundle::executablePath() const {
    return root_ / "bin" / "quillon";
}

std::optional<std::string> Bundle::string(std::string_view key) const {
    auto it = info_.find(key);
    if (it == info_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<long long> Bundle::integer(std::string_view key) const {
    auto it = info_.find(key);
    // Only JSON integers count: 3 answers 3, while 3.0 or "3" answer nullopt.
    if (it == info_.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name,
                                                             std::string_view type) const {
    std::string file(name);
    if (!type.empty()) {
        file += '.';
        file += type;
    }
    // Name and type join as "icon.png", or just "icon" when the type is empty; an existence check
    // that errors also answers nullopt.
    auto path = (resourcesPath() / file).lexically_normal();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

}  // namespace quillon
