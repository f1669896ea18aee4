/*
 * Converts between native and script values by specializing Convert on the native type: `from`
 * reads a script value as that type, and `to` builds a script value in a given context.
 * Value::from, Value::as, Arguments::get and the templated setProperty and Context::set all route
 * through Convert on the decayed type. The optional and vector forms apply the element's own
 * Convert recursively. A type with no specialization, or with no `from` or `to` where one is
 * needed, fails to compile.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/script/Context.h"
#include "quillon/script/Value.h"

namespace quillon::script {

// Conversions between native and script values, by the native type:
//   Convert<T>::from(value) -> T        (a script argument, property or result)
//   Convert<T>::to(context, T) -> Value (a native result or property)
// Undefined and null (and a missing argument) read as "not given": "", 0,
// false, none, JSON null; numbers follow ECMAScript (ToNumber, ToInt32).
template <class T, class Enable = void>
struct Convert;

// A script number as a native one: integers of up to 32 bits as ECMAScript's
// ToInt32 gives them, wider ones cut toward zero and clamped, NaN as 0.
template <class T>
T numberTo(double number) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(number);
    } else {
        // An integer target has no NaN or infinity, so both become 0 here, before any wrapping or
        // clamping.
        if (!std::isfinite(number))
            return 0;
        number = std::trunc(number);
        if constexpr (sizeof(T) <= 4) {
            // Wraps modulo 2^32 like ToInt32, then narrows. For example, -1 gives fmod -1, plus
            // 2^32 gives 4294967295, and as int32 that is -1. For a one-byte target, 300 stays 300
            // as int32 and the final cast leaves 44.
            const double wrapped = std::fmod(number, 4294967296.0);
            const auto bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(wrapped < 0 ? wrapped + 4294967296.0 : wrapped));
            return static_cast<T>(static_cast<std::int32_t>(bits));
        } else {
            // Clamps before the cast because a double at or past the limit cannot be cast in
            // range: a 64-bit maximum rounds up to 2^63, which the >= test catches.
            if (number <= static_cast<double>(std::numeric_limits<T>::min()))
                return std::numeric_limits<T>::min();
            if (number >= static_cast<double>(std::numeric_limits<T>::max()))
                return std::numeric_limits<T>::max();
            return static_cast<T>(number);
        }
    }
}

template <>
struct Convert<Value> {
    static Value from(const Value& value) { return value; }
    static Value to(const Context&, const Value& value) { return value; }
};

template <>
struct Convert<bool> {
    static bool from(const Value& value) { return value.toBoolean(); }
    static Value to(const Context& context, bool value) { return Value::boolean(context, value); }
};

template <class T>
struct Convert<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    // Null reads as 0, but undefined and an empty value go through toNumber and stay NaN, because
    // floating targets skip numberTo.
    static T from(const Value& value) { return value.isNull() ? T(0) : static_cast<T>(value.toNumber()); }
    static Value to(const Context& context, T value) { return Value::number(context, static_cast<double>(value)); }
};

template <class T>
struct Convert<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    // Null reads as 0 through toNumber, and undefined reads as NaN, which numberTo then turns into
    // 0.
    static T from(const Value& value) { return numberTo<T>(value.toNumber()); }
    static Value to(const Context& context, T value) { return Value::number(context, static_cast<double>(value)); }
};

template <>
struct Convert<std::string> {
    // Nullish reads as "" rather than the text "undefined" or "null".
    static std::string from(const Value& value) { return value.isNullish() ? std::string() : value.toString(); }
    static Value to(const Context& context, std::string_view text) { return Value::string(context, text); }
};

template <>
struct Convert<std::string_view> {
    // Only `to` is defined here, so a script value cannot be read as a string_view.
    static Value to(const Context& context, std::string_view text) { return Value::string(context, text); }
};

template <>
struct Convert<const char*> {
    static Value to(const Context& context, const char* text) {
        // A null pointer becomes script null rather than a string.
        return text ? Value::string(context, text) : Value::null(context);
    }
};

template <>
struct Convert<std::nullptr_t> {
    static Value to(const Context& context, std::nullptr_t) { return Value::null(context); }
};

template <>
struct Convert<nlohmann::json> {
    static nlohmann::json from(const Value& value) { return value.toJSON(); }
    static Value to(const Context& context, const nlohmann::json& json) { return Value::fromJSON(context, json); }
};

template <>
struct Convert<Date> {
    // A value with no date, such as null or NaN, reads as the clock's epoch.
    static Date from(const Value& value) { return value.toDate().value_or(Date{}); }
    static Value to(const Context& context, Date date) { return Value::date(context, date); }
};

// Undefined and null give none; none gives undefined.
template <class T>
struct Convert<std::optional<T>> {
    static std::optional<T> from(const Value& value) {
        if (value.isNullish())
            return std::nullopt;
        return Convert<T>::from(value);
    }
    static Value to(const Context& context, const std::optional<T>& value) {
        return value ? Convert<T>::to(context, *value) : Value::undefined(context);
    }
};

// Arrays element by element; what is no array gives an empty vector.
template <class T>
struct Convert<std::vector<T>> {
    static std::vector<T> from(const Value& value) {
        std::vector<T> result;
        if (!value.isArray())
            return result;
        // The length comes from the "length" property, so it holds only 32 bits.
        const std::uint32_t length = value.length();
        result.reserve(length);
        for (std::uint32_t i = 0; i < length; ++i)
            result.push_back(Convert<T>::from(value.at(i)));
        return result;
    }
    static Value to(const Context& context, const std::vector<T>& values) {
        // Elements are set in index order, so the array is dense from index 0.
        Value array = Value::array(context);
        for (std::size_t i = 0; i < values.size(); ++i)
            array.setAt(static_cast<unsigned>(i), Convert<T>::to(context, values[i]));
        return array;
    }
};

template <class T>
Value Value::from(const Context& context, T&& value) {
    // Decaying lets a const std::string& pick Convert<std::string>, and turns a string literal
    // into const char*.
    return Convert<std::decay_t<T>>::to(context, std::forward<T>(value));
}

template <class T>
T Value::as() const {
    return Convert<T>::from(*this);
}

template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Value>)
void Value::setProperty(std::string_view name, T&& value) const {
    // The new value is made in this object's own context, so it shares the object's machine.
    setProperty(name, Value::from(context(), std::forward<T>(value)));
}

template <class T>
T Arguments::get(std::size_t index) const {
    // A missing index reads as an empty value, so T gets its "not given" form, such as 0, "" or
    // none.
    return (*this)[index].template as<T>();
}

template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Value>)
void Context::set(std::string_view name, T&& value) const {
    set(name, Value::from(*this, std::forward<T>(value)));
}

}  // namespace quillon::script
