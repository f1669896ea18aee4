#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillon {

// Writes the contents through a temporary file that is renamed over the
// file, so that readers see the old or the new contents, never a part.
// A file that is there keeps its mode; a symbolic link is written through to
// its target, which is replaced in its own folder. A new file is made with
// `newFileMode` less the umask. On failure the file is left as it was, and
// `failure` (when given) says why.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents, std::string* failure = nullptr,
                         mode_t newFileMode = 0666);

// mkdir -p, each created folder private to the user. On failure `failure`
// names the folder and the reason.
bool makeFolder(const std::filesystem::path& folder, std::string& failure);
// The file's bytes; "" when it cannot be read.
std::string readWholeFile(const std::filesystem::path& file);

}  // namespace quillon
