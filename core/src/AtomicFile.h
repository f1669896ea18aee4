#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillon {

// mkdir -p, each created folder private to the user. On failure `failure`
// names the folder and the reason.
bool makeFolder(const std::filesystem::path& folder, std::string& failure);
// Writes into a temporary file beside the target (0600), then renames it over
// the target. On failure nothing is left behind and `failure` says why.
bool writeAtomically(const std::filesystem::path& target, std::string_view content, std::string& failure);
// The file's bytes; "" when it cannot be read.
std::string readWholeFile(const std::filesystem::path& file);

}  // namespace quillon
