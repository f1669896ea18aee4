/*
 * Standard base64 over raw bytes. Encoding packs every three bytes into four alphabet characters
 * and pads a short tail with "=". Decoding maps each character through a table built at compile
 * time, skips all others, and gives three bytes for every four values.
 */
#include "shell/common/Base64.h"

#include <array>
#include <cstring>

namespace quillon {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t skip = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    // Every byte starts as skip and only the 64 alphabet characters get their index, so "=" and
    // whitespace both decode to skip.
    for (auto& entry : table) entry = skip;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto decodeTable = makeDecodeTable();

}  // namespace

std::string base64Encode(const void* bytes, std::size_t length) {
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += alphabet[group & 0x3F];
    }
    // A tail of one byte gives two characters and "=="; a tail of two gives three characters and
    // "=". For example, "M" (0x4D) encodes as "TQ==".
    if (length - i == 1) {
        std::uint32_t group = in[i] << 16;
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += "==";
    } else if (length - i == 2) {
        std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

std::vector<std::uint8_t> base64Decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    int values = 0;
    for (char c : text) {
        std::uint8_t value = decodeTable[static_cast<unsigned char>(c)];
        if (value == skip) continue;
        group = (group << 6) | value;
        if (++values == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            values = 0;
        }
    }
    // Leftover values hold the bits of a partial group: three values hold 18 bits, whose top 16
    // make two bytes; two values hold 12 bits, whose top 8 make one byte.
    if (values == 3) {  // 18 bits: two bytes
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    } else if (values == 2) {  // 12 bits: one byte
        out.push_back(static_cast<std::uint8_t>(group >> 4));
    }
    return out;
}

std::vector<std::uint8_t> base64Decode(const char* text, std::size_t length) {
    if (!text) return {};
    if (length == SIZE_MAX) length = std::strlen(text);
    return base64Decode(std::string_view(text, length));
}

}  // namespace quillon
