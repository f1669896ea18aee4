#pragma once

#include <string_view>

namespace quillon {

// Whether a text can stand as a whole User-Agent header, as the web engine
// takes it: products ("name" or "name/version") separated by white space,
// with comments in parentheses (nested, with backslash escapes) that may hold
// Latin-1 letters. Texts the engine refuses are refused here first.
bool isCarriableUserAgent(std::string_view utf8);

}  // namespace quillon
