#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillon {

// A bundle folder: Info.json at its root, the program in bin/, libraries in lib/,
// everything the program ships in Resources/.
class Bundle {
public:
    // Reads root/Info.json; a missing or malformed file gives an empty dictionary.
    explicit Bundle(std::filesystem::path root);

    // The bundle the process runs from. Found from the executable's path
    // (bin/<program> inside the bundle) unless setMain() named one.
    static std::shared_ptr<const Bundle> main();
    static void setMain(std::filesystem::path root);
    // The bundle that holds the given executable: its folder's parent.
    static std::filesystem::path rootForExecutable(const std::filesystem::path& executable);

    const std::filesystem::path& bundlePath() const { return root_; }
    std::filesystem::path resourcesPath() const { return root_ / "Resources"; }
    std::filesystem::path executablePath() const;

    // The Info.json dictionary and typed reads of its values; a value of
    // another type counts as absent.
    const nlohmann::json& info() const { return info_; }
    std::optional<std::string> string(std::string_view key) const;
    std::optional<long long> integer(std::string_view key) const;

    // A resource by name and optional type (extension), like the platform's
    // pathForResource:ofType:. Empty when no such file exists.
    std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                         std::string_view type = {}) const;

private:
    std::filesystem::path root_;
    nlohmann::json info_;
};

}  // namespace quillon
