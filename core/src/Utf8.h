#pragma once
// UTF-8 checks shared by Core's units (not part of the public interface).

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillon::utf8 {

// True when one of the eight bytes at `p` lies outside ASCII.
inline bool hasNonAscii8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return (word & 0x8080808080808080ULL) != 0;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// NUL bytes are text like any other.
bool isValid(std::string_view bytes);

}  // namespace quillon::utf8
