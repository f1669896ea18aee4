/*
 * Reads the web interface's JSON configuration and gives typed access to it, using the platform's
 * lenient conversions. read loads the file's bytes and passes them to parse, which keeps the
 * result only when its top level is an object. The accessors look keys up through member. numberAt
 * and booleanAt convert whatever type they find via numberReading and booleanReading, which copy
 * the platform's text readings through leadingNumber and leadingBoolean. A missing or ill-typed
 * key becomes an empty optional or a default, so nothing fails once parsing is done.
 */
#include "shell/common/WebConfig.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <iterator>

#include "quillon/core/Bundle.h"
#include "shell/common/Json.h"

namespace quillon {
namespace {

// These are the six C whitespace characters, the same ones isspace accepts in the C locale.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view skipBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number a text begins with, as the platform's text-to-number reading
// sees it: leading blanks skipped, the longest decimal prefix, 0 when none.
double leadingNumber(std::string_view text) {
    text = skipBlanks(text);
    bool negative = false;
    // The sign is taken off here because from_chars does not accept a leading '+'.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::size_t end = 0;
    std::size_t digits = 0;
    while (end < text.size() && isDigit(text[end])) ++end, ++digits;
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && isDigit(text[end])) ++end, ++digits;
    }
    // A lone sign, a lone "." or text with no leading digits reads as 0.
    if (digits == 0) return 0;
    // The exponent counts only when a digit follows, so "3e" and "3e+" both read as 3. For
    // example, "  -12.5e3px" reads as -12500.
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
        if (exponent < text.size() && isDigit(text[exponent])) {
            end = exponent;
            while (end < text.size() && isDigit(text[end])) ++end;
        }
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
    // A value from_chars cannot represent, such as "1e999", reads as 0.
    if (ec != std::errc{}) return 0;
    return negative ? -value : value;
}

// The platform's text-to-Boolean reading: after blanks, a sign and leading
// zeros, "Y", "y", "T", "t" or a digit 1-9 means true.
bool leadingBoolean(std::string_view text) {
    text = skipBlanks(text);
    // For example, "  -007" becomes "7" (true), "0" becomes empty (false), and "no" is false.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    while (!text.empty() && text.front() == '0') text.remove_prefix(1);
    if (text.empty()) return false;
    char c = text.front();
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    // A non-object, including null, holds no keys, so lookups on it find nothing.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<double> numberAt(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value ? numberReading(*value) : std::nullopt;
}

std::optional<bool> booleanAt(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value ? booleanReading(*value) : std::nullopt;
}

std::optional<std::string> textAt(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    // Unlike numbers and Booleans, text is not converted from other types: a number under a text
    // key counts as absent.
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

const nlohmann::json& objectAt(const nlohmann::json& object, std::string_view key) {
    // One static empty object lets lookups chain through missing sections without null checks, and
    // it outlives every reference handed out.
    static const nlohmann::json empty = nlohmann::json::object();
    const auto* value = member(object, key);
    return value && value->is_object() ? *value : empty;
}

// Truncates toward zero and clamps to the int range: -3.7 gives -3, and 1e10 gives INT_MAX.
int truncatedToInt(double value) {
    double whole = std::trunc(value);
    if (whole >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (whole <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(whole);
}

}  // namespace

std::optional<double> numberReading(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    // A text such as "12abc" reads as 12, and "abc" reads as 0.
    if (value.is_string()) return leadingNumber(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<bool> booleanReading(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    // Any non-zero number, 0.5 included, reads as true.
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return leadingBoolean(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::pair<double, double>> WindowSettings::minSize() const {
    if (!minWidth || !minHeight) return std::nullopt;
    return std::pair{*minWidth, *minHeight};
}

std::optional<std::pair<double, double>> WindowSettings::maxSize() const {
    if (!maxWidth || !maxHeight) return std::nullopt;
    return std::pair{*maxWidth, *maxHeight};
}

std::optional<std::filesystem::path> WebConfig::locate(std::string_view resourceName) {
    // Asks the main bundle for the named resource of type "json".
    return Bundle::main()->pathForResource(resourceName, "json");
}

WebConfig WebConfig::read(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    // A file that cannot be opened reads as an empty configuration, the same as having no path.
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() signals a failed read; reaching the end of the file is expected here.
    if (in.bad()) return {};
    return parse(text);
}

WebConfig WebConfig::parse(std::string_view text) {
    // Text that is not UTF-8 counts as a missing file: JSONObject gives no
    // value and logs nothing for it.
    auto parsed = JSONObject(text);
    WebConfig config;
    // An array or scalar at the top level leaves present false and object_ as the empty object.
    if (parsed && parsed->is_object()) {
        config.present_ = true;
        config.object_ = std::move(*parsed);
    }
    return config;
}

std::string WebConfig::main() const {
    // A "main" value that is not text also falls back to the default.
    return textAt(object_, "main").value_or(std::string(defaultMain));
}

std::map<std::string, std::string> WebConfig::plugins() const {
    std::map<std::string, std::string> map;
    // A missing or non-object "plugins" gives an empty object, so the loop adds nothing.
    for (const auto& [name, className] : objectAt(object_, "plugins").items()) {
        if (className.is_string()) map.emplace(name, className.get<std::string>());
    }
    return map;
}

WindowSettings WebConfig::window() const {
    const auto& window = objectAt(object_, "window");
    WindowSettings settings;
    settings.width = numberAt(window, "width");
    settings.height = numberAt(window, "height");
    settings.minWidth = numberAt(window, "min_width");
    settings.minHeight = numberAt(window, "min_height");
    settings.maxWidth = numberAt(window, "max_width");
    settings.maxHeight = numberAt(window, "max_height");
    settings.title = textAt(window, "title");
    settings.position = textAt(window, "position");
    settings.opaque = booleanAt(window, "opaque");
    settings.alpha = numberAt(window, "alpha");
    settings.scrollable = booleanAt(window, "scrollable");

    const auto& titlebar = objectAt(window, "titlebar");
    // visible and draggable are false when absent or unreadable. height keeps its default of 22
    // unless a number can be read, so "30.9" gives 30.
    settings.titlebar.visible = booleanAt(titlebar, "visible").value_or(false);
    settings.titlebar.draggable = booleanAt(titlebar, "draggable").value_or(false);
    if (auto height = numberAt(titlebar, "height")) settings.titlebar.height = truncatedToInt(*height);
    return settings;
}

}  // namespace quillon
