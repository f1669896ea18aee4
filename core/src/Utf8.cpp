/*
 * Validates UTF-8, skipping ASCII runs eight bytes at a time.
 */
#include "Utf8.h"

namespace quillon::utf8 {

bool isValid(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::size_t i = 0, n = text.size();
    while (i < n) {
        while (n - i >= 8 && !hasNonAscii8(text.data() + i)) i += 8;
        if (i == n) break;
        std::uint8_t b = byte(i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
        // E0 and F0 narrow the second byte against overlong forms, ED against surrogates, F4
        // against code points above U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) length = 2;
        else if (b == 0xE0) { length = 3; low = 0xA0; }
        else if (b == 0xED) { length = 3; high = 0x9F; }
        else if (b >= 0xE1 && b <= 0xEF) length = 3;
        else if (b == 0xF0) { length = 4; low = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) length = 4;
        else if (b == 0xF4) { length = 4; high = 0x8F; }
        else return false;
        // Also rejects a sequence cut short by the end of the text.
        if (n - i < length || byte(i + 1) < low || byte(i + 1) > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
        i += length;
    }
    return true;
}

}  // namespace quillon::utf8
