#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quillon {

// One argument of a printf-like format in the platform's style: "%@" takes
// any text or number, "%d", "%ld", "%lld", "%u" take integers, "%s" a C text,
// "%f" a number, "%%" is a percent sign.
class FormatArg {
public:
    FormatArg(std::string_view text) : value_(std::string(text)) {}
    FormatArg(const std::string& text) : value_(text) {}
    FormatArg(const char* text) : value_(std::string(text ? text : "(null)")) {}
    FormatArg(bool b) : value_(static_cast<long long>(b)) {}
    template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    FormatArg(I i) : value_(static_cast<long long>(i)) {}
    FormatArg(double d) : value_(d) {}

    std::string text() const;
    long long integer() const;
    double number() const;

private:
    std::variant<std::string, long long, double> value_;
};

// Formats like stringWithFormat:. A placeholder without an argument is left as
// it stands; surplus arguments are ignored.
std::string formatString(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace quillon
