#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillon::link {

// Arguments of a call or message that do not hold what the receiver reads:
// the call gets an error reply, a message is dropped.
class BadArguments : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The one way every receiver on the link reads what a peer sent: a member of
// a JSON object, checked for presence and type. A peer may send anything;
// nothing here reads what is not there.
//
// Types: bool, std::string, std::int64_t, std::uint64_t, int, double (any
// number), std::vector<std::string>, and nlohmann::json (any value).
class Arguments {
public:
    explicit Arguments(const nlohmann::json& value) : value_(value) {}

    // The member; BadArguments when it is absent or of another type (or what
    // was sent is no object at all).
    template <class T>
    T required(const char* key) const {
        const nlohmann::json* member = find(key);
        if (!member) throw BadArguments(std::string("missing argument \"") + key + "\"");
        auto converted = convert<T>(*member);
        if (!converted) throw BadArguments(std::string("argument \"") + key + "\" has the wrong type");
        return std::move(*converted);
    }

    // The member; none when it is absent or null, BadArguments when it is of
    // another type (or what was sent is no object at all).
    template <class T>
    std::optional<T> optional(const char* key) const {
        if (!value_.is_object()) throw BadArguments("the arguments are no object");
        const nlohmann::json* member = find(key);
        if (!member || member->is_null()) return std::nullopt;
        return required<T>(key);
    }

    // The member, or the fallback when it is absent or null; BadArguments
    // when it is of another type (or what was sent is no object at all).
    template <class T>
    T value(const char* key, T fallback) const {
        auto member = optional<T>(key);
        return member ? std::move(*member) : std::move(fallback);
    }

    // The member when it is there with that type; none otherwise. For what a
    // receiver may ignore, such as the app's replies.
    template <class T>
    std::optional<T> find(const char* key) const {
        const nlohmann::json* member = find(key);
        return member ? convert<T>(*member) : std::nullopt;
    }

    bool contains(const char* key) const { return find(key) != nullptr; }
    bool isObject() const { return value_.is_object(); }

private:
    const nlohmann::json* find(const char* key) const {
        if (!value_.is_object()) return nullptr;
        auto it = value_.find(key);
        return it == value_.end() ? nullptr : &*it;
    }

    template <class T>
    static std::optional<T> convert(const nlohmann::json& member) {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
            return member;
        } else if constexpr (std::is_same_v<T, bool>) {
            if (member.is_boolean()) return member.get<bool>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (member.is_string()) return member.get<std::string>();
        } else if constexpr (std::is_same_v<T, double>) {
            if (member.is_number()) return member.get<double>();
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            if (member.is_number_unsigned()) return member.get<std::uint64_t>();
            if (member.is_number_integer() && member.get<std::int64_t>() >= 0) return member.get<std::uint64_t>();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            if (member.is_number_unsigned() && member.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
            if (member.is_number_integer()) return member.get<std::int64_t>();
        } else if constexpr (std::is_same_v<T, int>) {
            if (member.is_number_unsigned() && member.get<std::uint64_t>() > INT32_MAX) return std::nullopt;
            if (member.is_number_integer()) {
                const auto number = member.get<std::int64_t>();
                if (number >= INT32_MIN && number <= INT32_MAX) return static_cast<int>(number);
            }
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (!member.is_array()) return std::nullopt;
            std::vector<std::string> texts;
            for (const auto& element : member) {
                if (!element.is_string()) return std::nullopt;
                texts.push_back(element.get<std::string>());
            }
            return texts;
        } else {
            static_assert(!sizeof(T), "no such argument type");
        }
        return std::nullopt;
    }

    const nlohmann::json& value_;
};

}  // namespace quillon::link
