/*
 * Formats text printf-style from typed arguments: FormatArg holds a string, integer or double and
 * converts it on demand, and formatString walks the format, consuming one argument per recognised
 * conversion, in order. A string that does not parse as a number counts as 0, and anything
 * unrecognised is copied through verbatim.
 */
#include "quillon/core/Format.h"

#include <cstdio>
#include <vector>

namespace quillon {

std::string FormatArg::text() const {
    if (auto s = std::get_if<std::string>(&value_)) return *s;
    if (auto i = std::get_if<long long>(&value_)) return std::to_string(*i);
    char buf[64];
    // Doubles use %g, so 0.5 gives "0.5" and 1e20 gives "1e+20".
    std::snprintf(buf, sizeof buf, "%g", std::get<double>(value_));
    return buf;
}

long long FormatArg::integer() const {
    if (auto i = std::get_if<long long>(&value_)) return *i;
    // Doubles truncate toward zero: 2.9 gives 2 and -2.9 gives -2. A string gives its leading
    // number, so "12ab" gives 12 and "ab" gives 0.
    if (auto d = std::get_if<double>(&value_)) return static_cast<long long>(*d);
    try {
        return std::stoll(std::get<std::string>(value_));
    } catch (...) {
        return 0;
    }
}

double FormatArg::number() const {
    if (auto d = std::get_if<double>(&value_)) return *d;
    if (auto i = std::get_if<long long>(&value_)) return static_cast<double>(*i);
    try {
        return std::stod(std::get<std::string>(value_));
    } catch (...) {
        return 0;
    }
}

std::string formatString(std::string_view format, std::initializer_list<FormatArg> args) {
    std::vector<const FormatArg*> list;
    for (const auto& a : args) list.push_back(&a);
    std::size_t next = 0;
    std::string out;
    out.reserve(format.size() + 16);
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A lone % at the end of the format is kept as text.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        // Length modifiers (l, ll, h, z, q) are accepted and ignored.
        std::size_t j = i + 1;
        while (j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'z' || format[j] == 'q'))
            ++j;
        // If modifiers run to the end, as in "%ll", the rest is copied unchanged.
        if (j == format.size()) {
            out.append(format.substr(i));
            break;
        }
        char conv = format[j];
        if (conv == '%') {
            out += '%';
            i = j;
            continue;
        }
        // An unknown conversion, or one with no argument left, is copied with its modifiers and
        // consumes no argument: with one argument 5, "%d %d" gives "5 %d".
        if (next >= list.size() || std::string_view("@dDiuUsfgx").find(conv) == std::string_view::npos) {
            out.append(format.substr(i, j - i + 1));
            i = j;
            continue;
        }
        const FormatArg& arg = *list[next++];
        switch (conv) {
            // formatString("%ld of %d%%", {3, 7}) gives "3 of 7%".
            case 'd': case 'D': case 'i': case 'u': case 'U':
                out += std::to_string(arg.integer());
                break;
            case 'x': {
                char buf[32];
                // Hex of the integer value: 255 gives ff.
                std::snprintf(buf, sizeof buf, "%llx", arg.integer());
                out += buf;
                break;
            }
            case 'f': {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%f", arg.number());
                out += buf;
                break;
            }
            case 'g': {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%g", arg.number());
                out += buf;
                break;
            }
            // %@ and %s take the argument's text form, so a number prints as text too.
            default:
                out += arg.text();
        }
        i = j;
    }
    return out;
}

}  // namespace quillon
