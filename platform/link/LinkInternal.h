#pragma once

#include <string>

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

// Writes all of the bytes to a socket, waiting while it is full; false when
// the connection is gone. Never raises SIGPIPE.
bool writeAll(int fd, const std::string& bytes);

}  // namespace quillon::link
