/*
 * Turns link frames into bytes and back. Each frame is a 4-byte little-endian body length, then a
 * body: the kind, a serial for call and answer, an outcome for answer, a one-byte name length and
 * the name for call, send and message, and the remaining bytes as text. encode writes a
 * placeholder header, appends the body, then fills in the length. Reader gathers stream bytes
 * through append, and next cuts out one whole frame at a time from offset_, throwing Violation for
 * a malformed or oversized frame.
 */
#include "platform/link/Frame.h"

namespace quillon::link::frame {
namespace {

// Least significant byte first: 300 with bytes 4 appends 2c 01 00 00.
void putNumber(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t number(std::string_view bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    // The unsigned char cast keeps bytes of 0x80 and above from sign-extending into the high bits;
    // callers ensure at + size lies within bytes.
    for (int i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// These two tests fix which fields a kind carries; encode and next both use them, so both ends
// agree on the layout.
bool hasName(Kind kind) { return kind == Kind::call || kind == Kind::send || kind == Kind::message; }
bool hasSerial(Kind kind) { return kind == Kind::call || kind == Kind::answer; }

}  // namespace

std::string encode(const Frame& frame) {
    std::string out;
    out.reserve(kHeaderSize + kOverhead + frame.name.size() + frame.text.size());
    out.resize(kHeaderSize);
    out.push_back(static_cast<char>(frame.kind));
    if (hasSerial(frame.kind)) putNumber(out, frame.serial, 4);
    if (frame.kind == Kind::answer) out.push_back(static_cast<char>(frame.outcome));
    if (hasName(frame.kind)) {
        if (frame.name.size() > 255) throw std::length_error("a link name longer than 255 bytes");
        out.push_back(static_cast<char>(frame.name.size()));
        out += frame.name;
    }
    out += frame.text;
    const std::size_t body = out.size() - kHeaderSize;
    // The header is written last, once the body's size is known: a body of 300 bytes gives 2c 01
    // 00 00.
    for (std::size_t i = 0; i < kHeaderSize; ++i) out[i] = static_cast<char>((body >> (8 * i)) & 0xff);
    return out;
}

void Reader::append(const char* bytes, std::size_t size) {
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    buffer_.append(bytes, size);
}

std::optional<Frame> Reader::next() {
    const std::string_view pending(buffer_.data() + offset_, buffer_.size() - offset_);
    if (pending.size() < kHeaderSize) return std::nullopt;
    const std::size_t length = number(pending, 0, kHeaderSize);
    // Checked before the body is awaited, so that nothing grows to a size the peer chose.
    if (length > limit_) throw Violation("a frame of " + std::to_string(length) + " bytes");
    if (length == 0) throw Violation("an empty frame");
    if (pending.size() < kHeaderSize + length) {
        // The length is already within the limit, so this reserve is bounded.
        buffer_.reserve(offset_ + kHeaderSize + length);
        return std::nullopt;
    }
    const std::string_view body = pending.substr(kHeaderSize, length);
    Frame frame;
    frame.kind = static_cast<Kind>(static_cast<unsigned char>(body[0]));
    // The range test relies on the kinds being numbered consecutively from hello to goodbye.
    if (frame.kind < Kind::hello || frame.kind > Kind::goodbye) throw Violation("a frame of an unknown kind");
    std::size_t at = 1;
    auto need = [&](std::size_t bytes) {
        if (body.size() < at + bytes) throw Violation("a frame cut short");
    };
    if (hasSerial(frame.kind)) {
        need(4);
        frame.serial = number(body, at, 4);
        at += 4;
    }
    if (frame.kind == Kind::answer) {
        need(1);
        const auto outcome = static_cast<unsigned char>(body[at++]);
        if (outcome > static_cast<unsigned char>(Outcome::tooLarge)) throw Violation("an answer of an unknown outcome");
        frame.outcome = static_cast<Outcome>(outcome);
    }
    if (hasName(frame.kind)) {
        need(1);
        const std::size_t nameLength = static_cast<unsigned char>(body[at++]);
        need(nameLength);
        frame.name.assign(body.substr(at, nameLength));
        at += nameLength;
    }
    frame.text.assign(body.substr(at));
    // An emptied buffer is reset. Otherwise consumed bytes are erased only past 1 MiB and only
    // when they are over half the buffer, e.g. an offset of 2 MiB in a 3 MiB buffer, so that small
    // frames do not shift the buffer each time.
    offset_ += kHeaderSize + length;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    } else if (offset_ > (1u << 20) && offset_ * 2 > buffer_.size()) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return frame;
}

}  // namespace quillon::link::frame
