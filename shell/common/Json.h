#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillon {

// The shell's JSON text helpers. Errors go to the system log with the
// platform's fixed lines and come back as no value.

// An array or dictionary as pretty-printed JSON text. The error line names the
// container kind ("NSArray ..." for an array, "NSDictionary ..." otherwise).
// Fails on values JSON cannot hold: a string that is not UTF-8, a number that
// is not finite, a top level that is not a container.
std::optional<std::string> JSONString(const nlohmann::json& container);

// UTF-8 JSON text to an array or object. Text that is not UTF-8 gives no value
// without a log line; text that is no JSON, or whose top level is neither an
// array nor an object, logs "NSString JSONObject error: %@".
std::optional<nlohmann::json> JSONObject(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUTF8(std::string_view bytes);

}  // namespace quillon
