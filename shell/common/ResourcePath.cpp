#include "shell/common/ResourcePath.h"

#include <system_error>

#include "quillon/core/Bundle.h"
#include "quillon/core/Format.h"

namespace quillon {

std::optional<std::filesystem::path> bundleResourcePath(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view folder = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    // A NUL would cut the path short into another file's.
    if (file.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;

    // Searched like the platform's lookup in a folder: "." joined with the
    // folder, so a bare name lands at the top of the resources.
    std::string directory = formatString("%@/%@", {".", folder});
    auto resources = Bundle::main()->resourcesPath().lexically_normal();
    auto candidate = (resources / directory / std::filesystem::path(file)).lexically_normal();

    // Page-supplied paths must not reach files outside the bundle's resources.
    auto relative = candidate.lexically_relative(resources);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;

    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) return std::nullopt;
    return candidate;
}

}  // namespace quillon
