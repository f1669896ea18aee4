#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/link/Link.h"

// How the link's frames look on the socket. Private to the link.
namespace quillon::link::frame {

// Every frame: its body's length (4 bytes, little-endian), then the body,
// which starts with its kind:
//   hello    page -> app   the page process's secret
//   welcome  app -> page   the secret was taken
//   call     page -> app   serial (4 bytes), name length (1 byte), name, arguments
//   send     page -> app   name length, name, arguments (no answer)
//   answer   app -> page   serial, its outcome (1 byte), its text
//   message  app -> page   name length, name, arguments
//   goodbye  app -> page   the app closes the link on purpose (it ends)
enum class Kind : std::uint8_t { hello = 1, welcome, call, send, answer, message, goodbye };
// An answer's outcome: the result's JSON text, or the refusal's reason.
enum class Outcome : std::uint8_t { refused = 0, answered = 1, tooLarge = 2 };

inline constexpr std::size_t kHeaderSize = 4;
// Kind, serial, flag and name length: the most a body adds to a message's
// name and text.
inline constexpr std::size_t kOverhead = 8;
// The largest body at all, and the largest before the secret was taken.
inline constexpr std::size_t kMaximumBody = kMaximumMessageSize + kOverhead;
inline constexpr std::size_t kMaximumHello = 128;

struct Frame {
    Frame() = default;
    explicit Frame(Kind kind, std::uint32_t serial = 0, std::string name = {}, std::string text = {})
        : kind(kind), serial(serial), name(std::move(name)), text(std::move(text)) {}

    Kind kind = Kind::hello;
    std::uint32_t serial = 0;
    Outcome outcome = Outcome::refused;
    std::string name;
    std::string text;  // the arguments, the answer's text or the secret
};

// A frame that breaks these rules; the connection that sent it is closed.
class Violation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The frame's bytes, header included. The name must fit one byte's length.
std::string encode(const Frame& frame);

// Collects a stream's bytes and hands out whole frames. A frame's length is
// checked against the limit before its body is kept.
class Reader {
public:
    explicit Reader(std::size_t limit) : limit_(limit) {}
    void setLimit(std::size_t limit) { limit_ = limit; }
    void append(const char* bytes, std::size_t size);
    // The next whole frame; none while bytes are missing. Violation for a
    // frame too large or malformed.
    std::optional<Frame> next();

private:
    std::size_t limit_;
    std::string buffer_;
    std::size_t offset_ = 0;
};

}  // namespace quillon::link::frame
