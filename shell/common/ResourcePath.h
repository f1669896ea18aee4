#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillon {

// The full path of a file among the main bundle's resources, from a
// slash-separated path ("ic_menu.png", "sounds/done.aiff"), or none when there
// is no such file. A leading slash still names a file inside the resources,
// and a path that climbs out of them ("../") names nothing.
std::optional<std::filesystem::path> bundleResourcePath(std::string_view path);

}  // namespace quillon
