#pragma once

#include <string>

namespace quillon {

// Whether the text is a URL reference as the platform's URL parser takes it:
// not empty, only the characters of RFC 3986 with well-formed escapes, and
// splittable into its parts. The scheme is not checked.
bool isValidURLText(const std::string& text);

}  // namespace quillon
