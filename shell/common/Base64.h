#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Base64 with the standard alphabet, padded with "=", no line breaks.
std::string base64Encode(const void* bytes, std::size_t length);
inline std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

// Decodes leniently: every byte outside the alphabet ("=" included) is skipped
// wherever it stands, so padding, blanks and line breaks neither end the text
// nor split groups. A trailing lone value yields nothing.
std::vector<std::uint8_t> base64Decode(std::string_view text);
// The C form: a length of SIZE_MAX means "up to the terminating NUL".
std::vector<std::uint8_t> base64Decode(const char* text, std::size_t length);

}  // namespace quillon
