/*
 * Converts between nlohmann values and JSON text for the shell and refuses instead of throwing.
 * JSONString checks the top level and every number before dumping, and JSONObject checks UTF-8
 * before parsing. Each failure logs a fixed line with a description cut free of nlohmann's
 * bracketed prefix.
 */
#include "shell/common/Json.h"

#include <cmath>

#include "quillon/core/SystemLog.h"

namespace quillon {
namespace {

// nlohmann's messages start with "[json.exception.<kind>.<id>] "; the log
// line wants the description alone.
std::string describe(const nlohmann::json::exception& error) {
    std::string_view text = error.what();
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

// Whether a number that JSON text cannot represent (NaN, infinity) is inside.
bool holdsNonFiniteNumber(const nlohmann::json& value) {
    // nlohmann would dump NaN or infinity as null, so every element is walked and such numbers are
    // refused before dumping.
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (holdsNonFiniteNumber(element)) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> JSONString(const nlohmann::json& container) {
    const char* line = container.is_array() ? "NSArray JSONString error: %@"
                                            : "NSDictionary JSONString error: %@";
    if (!container.is_structured()) {
        SystemLog::log(line, {"Invalid top-level type in JSON write"});
        return std::nullopt;
    }
    if (holdsNonFiniteNumber(container)) {
        SystemLog::log(line, {"Invalid number value (not finite) in JSON write"});
        return std::nullopt;
    }
    try {
        // The strict handler makes an invalid UTF-8 string throw, which lands in the catch below.
        return container.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        SystemLog::log(line, {describe(error)});
        return std::nullopt;
    }
}

std::optional<nlohmann::json> JSONObject(std::string_view text) {
    if (!isValidUTF8(text)) return std::nullopt;
    try {
        // Scalars such as "42" parse fine and are refused just after; malformed text throws.
        auto value = nlohmann::json::parse(text);
        if (!value.is_structured()) {
            SystemLog::log("NSString JSONObject error: %@",
                           {"JSON text did not start with array or object"});
            return std::nullopt;
        }
        return value;
    } catch (const nlohmann::json::exception& error) {
        SystemLog::log("NSString JSONObject error: %@", {describe(error)});
        return std::nullopt;
    }
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        // Lead bytes C0, C1 and F5 to FF fall to the final else. E0 and F0 raise the second byte's
        // floor to refuse overlong forms, ED caps it at 9F to refuse surrogates, and F4 caps it at
        // 8F to stay within U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is invalid: a lone E2 as the last byte fails
        // here.
        if (n - i < length) return false;
        auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            auto c = static_cast<unsigned char>(bytes[i + k]);
            if (c < 0x80 || c > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace quillon
