#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// What both ends of the link share. Private to the link.
namespace quillon::link {

// The refusal of an answer that could not fit the link; the page's caller
// gets MessageTooLarge for it.
inline constexpr const char* kTooLargeError = "the answer cannot fit the link";

// JSON text as the link carries it: invalid UTF-8 replaced, never thrown.
inline std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether a call or message of the name and arguments may fit the link, by
// the least its JSON text can take (every string and key with its quotes,
// every other value at least a character), counted without making the text:
// a value far too large is refused before its text is built.
inline bool mayFitTheLink(std::string_view name, const nlohmann::json& value, std::size_t limit) {
    std::size_t least = name.size();
    std::vector<const nlohmann::json*> todo{&value};
    while (!todo.empty() && least <= limit) {
        const nlohmann::json* next = todo.back();
        todo.pop_back();
        if (next->is_string()) {
            least += next->get_ref<const std::string&>().size() + 2;
        } else if (next->is_object()) {
            least += 2;
            for (const auto& [key, item] : next->items()) {
                least += key.size() + 4;
                todo.push_back(&item);
            }
        } else if (next->is_array()) {
            least += 2;
            for (const auto& item : *next) {
                least += 1;
                todo.push_back(&item);
            }
        } else {
            least += 1;
        }
    }
    return least <= limit;
}

// Writes all of the bytes to a socket, waiting while it is full; false when
// the connection is gone. Never raises SIGPIPE.
bool writeAll(int fd, const std::string& bytes);

}  // namespace quillon::link
