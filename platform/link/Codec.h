#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/link/Arguments.h"

// How the declared calls and messages of the link (Protocol.h) cross it as
// JSON: each is a record, a struct whose members are its arguments, each
// member named as its key. Every receiver reads a record whole before it
// acts: an absent member or one of another type is an error (BadArguments),
// never a default. A member of type std::optional<T> may be absent or null.
namespace quillon::link {

// The result of a call that answers nothing (JSON null).
struct NoResult {
    bool operator==(const NoResult&) const = default;
};

// Declares the members of a record, in order: QUILLON_LINK_FIELDS(menu, title).
// Each member's key is its name.
#define QUILLON_LINK_FIELDS(...)                                  \
    static constexpr std::string_view fieldKeys = #__VA_ARGS__;   \
    auto fields() { return std::tie(__VA_ARGS__); }               \
    auto fields() const { return std::tie(__VA_ARGS__); }

template <class T>
concept Record = requires(T& value) {
    T::fieldKeys;
    value.fields();
};

namespace codec {

// The keys of a record, from its declaration's text. Never destroyed: windows
// that close while the process exits still report over the link.
template <Record T>
const std::vector<std::string>& keys() {
    static const auto* keys = new std::vector<std::string>([] {
        std::vector<std::string> found;
        std::string_view text = T::fieldKeys;
        while (!text.empty()) {
            const auto comma = text.find(',');
            std::string_view key = text.substr(0, comma);
            while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
            while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
            if (!key.empty()) found.emplace_back(key);
            text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        }
        return found;
    }());
    return *keys;
}

template <class T>
struct Kind;

// How one type crosses the link: to JSON, from JSON (none for a value of
// another type), its name in the declarations, and values of other types
// that a receiver must refuse.
template <class T>
struct Kind {
    static nlohmann::json write(const T& value) {
        if constexpr (Record<T>) {
            nlohmann::json object = nlohmann::json::object();
            const auto& names = keys<T>();
            std::size_t index = 0;
            std::apply([&](const auto&... member) { (put(object, names[index++], member), ...); }, value.fields());
            return object;
        } else {
            return value;
        }
    }
    static std::optional<T> read(const nlohmann::json& value) {
        if constexpr (Record<T>) {
            if (!value.is_object()) return std::nullopt;
            T record{};
            const auto& names = keys<T>();
            std::size_t index = 0;
            bool fine = true;
            std::apply([&](auto&... member) { ((fine = fine && take(value, names[index++], member)), ...); },
                       record.fields());
            if (!fine) return std::nullopt;
            return record;
        } else if constexpr (std::is_same_v<T, std::vector<nlohmann::json>>) {
            if (!value.is_array()) return std::nullopt;
            return value.template get<std::vector<nlohmann::json>>();
        } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
            if (!value.is_object()) return std::nullopt;
            T map;
            for (const auto& [key, member] : value.items()) {
                if (!member.is_string()) return std::nullopt;
                map[key] = member.template get<std::string>();
            }
            return map;
        } else {
            // The one set of rules for plain values: Arguments'.
            const nlohmann::json holder = {{"v", value}};
            return Arguments(holder).find<T>("v");
        }
    }
    static std::string name() {
        if constexpr (Record<T>) return "record";
        else if constexpr (std::is_same_v<T, bool>) return "boolean";
        else if constexpr (std::is_same_v<T, std::string>) return "text";
        else if constexpr (std::is_same_v<T, int>) return "int32";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
        else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
        else if constexpr (std::is_same_v<T, double>) return "number";
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "texts";
        else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return "text map";
        else if constexpr (std::is_same_v<T, std::vector<nlohmann::json>>) return "array";
        else return "any";
    }
    static std::vector<nlohmann::json> wrong() {
        using J = nlohmann::json;
        if constexpr (Record<T>) return {J("x"), J::array()};
        else if constexpr (std::is_same_v<T, bool>) return {J("no"), J(1)};
        else if constexpr (std::is_same_v<T, std::string>) return {J(5), J(true), J::array()};
        else if constexpr (std::is_same_v<T, int>) return {J("0"), J(1.5), J(5000000000LL)};
        else if constexpr (std::is_same_v<T, std::int64_t>) return {J("1"), J(1.5), J(18446744073709551615ULL)};
        else if constexpr (std::is_same_v<T, std::uint64_t>) return {J(-1), J("1"), J(1.5)};
        else if constexpr (std::is_same_v<T, double>) return {J("x"), J(true)};
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return {J("txt"), J::array({1})};
        else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return {J::array({1}), J({{"a", 1}})};
        else if constexpr (std::is_same_v<T, std::vector<nlohmann::json>>) return {J("x"), J::object()};
        else return {};
    }

private:
    template <class M>
    static void put(nlohmann::json& object, const std::string& key, const M& member) {
        if constexpr (requires { member.has_value(); }) {
            if (member) object[key] = Kind<typename M::value_type>::write(*member);
        } else {
            object[key] = Kind<M>::write(member);
        }
    }
    template <class M>
    static bool take(const nlohmann::json& object, const std::string& key, M& member) {
        auto it = object.find(key);
        if constexpr (requires { member.has_value(); }) {
            if (it == object.end() || it->is_null()) return true;
            auto read = Kind<typename M::value_type>::read(*it);
            if (read) member = std::move(*read);
            return read.has_value();
        } else {
            if (it == object.end()) return false;
            auto read = Kind<M>::read(*it);
            if (read) member = std::move(*read);
            return read.has_value();
        }
    }
};

template <>
struct Kind<NoResult> {
    static nlohmann::json write(const NoResult&) { return nullptr; }
    // An answer of nothing takes whatever came.
    static std::optional<NoResult> read(const nlohmann::json&) { return NoResult{}; }
    static std::string name() { return "nothing"; }
    static std::vector<nlohmann::json> wrong() { return {}; }
};

// What is wrong with a record's text, for the refusal: the first absent or
// mistyped member.
template <Record T>
std::string whatIsWrong(const nlohmann::json& value) {
    if (!value.is_object()) return "the arguments are no object";
    const T record{};
    const auto& names = keys<T>();
    std::size_t index = 0;
    std::string problem;
    std::apply(
        [&](const auto&... member) {
            auto check = [&](const std::string& key, const auto& one) {
                using M = std::decay_t<decltype(one)>;
                if (!problem.empty()) return;
                auto it = value.find(key);
                if constexpr (requires { one.has_value(); }) {
                    if (it != value.end() && !it->is_null() && !Kind<typename M::value_type>::read(*it))
                        problem = "argument \"" + key + "\" has the wrong type";
                } else {
                    if (it == value.end()) problem = "missing argument \"" + key + "\"";
                    else if (!Kind<M>::read(*it)) problem = "argument \"" + key + "\" has the wrong type";
                }
            };
            (check(names[index++], member), ...);
            (void)check;
        },
        record.fields());
    return problem.empty() ? "the arguments do not fit" : problem;
}

}  // namespace codec

// A record from what a peer sent; BadArguments when it does not fit.
template <Record T>
T decode(const nlohmann::json& value) {
    auto record = codec::Kind<T>::read(value);
    if (!record) throw BadArguments(codec::whatIsWrong<T>(value));
    return std::move(*record);
}

template <class T>
nlohmann::json encode(const T& value) {
    return codec::Kind<T>::write(value);
}

}  // namespace quillon::link
