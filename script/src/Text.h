#pragma once

#include <optional>
#include <string>

#include <jsc/jsc.h>

namespace quillon::script::detail {

// The value converted to text (ECMAScript ToString), as UTF-8 with each
// unpaired surrogate as U+FFFD and NUL characters kept; empty when the
// conversion throws (the exception is dropped).
std::string textOf(JSCValue* value);

// The value's JSON text, refused (none) when it holds a date or a number
// that JSON cannot hold, or gives no JSON at all.
std::optional<std::string> plainJSONOf(JSCValue* value);

// Turns every "\u" escape of an unpaired surrogate in JSON text into "\ufffd".
void replaceLoneSurrogateEscapes(std::string& json);

// Lets go of the machine's helpers (before the machine itself goes).
void releaseTextHelpers(JSCVirtualMachine* machine);

}  // namespace quillon::script::detail
