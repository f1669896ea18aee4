#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillon {

// The server lists' records and their JSON form: the decrypted list that the
// page hands over (ReachableConfig), and what goes back to the page
// (RouteConfig, ReachableReport). Plain values.

enum class ReachableStatus { maintain, congestion, fine };

// "MAINTAIN", "BLOCK", "OK".
std::string_view rawValue(ReachableStatus status);
// The case whose raw value equals the text exactly (case included), or none.
std::optional<ReachableStatus> reachableStatusFromRaw(std::string_view raw);

struct Route {
    std::string name;
    std::string title;
    bool operator==(const Route&) const = default;
};

struct ReachableNode {
    std::string name;
    std::string title;
    std::string protocol;
    std::string host;
    std::uint16_t port = 0;
    ReachableStatus status = ReachableStatus::maintain;
    bool operator==(const ReachableNode&) const = default;
};

struct ReachableConfig {
    Route route;
    std::vector<ReachableNode> servers;
    bool operator==(const ReachableConfig&) const = default;
};

// A server as announced to the page: its name, its host as the title, and
// the protocol, port and status that the list gives it, so that the page can
// show the address and tell a server under maintenance from one that did
// not answer.
struct AnnouncedServer {
    std::string name;
    std::string title;
    std::string protocol;
    std::uint16_t port = 0;
    ReachableStatus status = ReachableStatus::maintain;
    bool operator==(const AnnouncedServer&) const = default;
};

struct RouteConfig {
    Route route;
    std::vector<AnnouncedServer> servers;
    bool operator==(const RouteConfig&) const = default;
};

// Why a probed server was found unavailable: it refused the connection, gave
// no answer in time, answered something else than the reply text (another
// body, another protocol, a TLS failure, a connection closed unanswered), or
// could not be reached at all (an unknown host, no route).
enum class ProbeFailure { refused, timedOut, wrongAnswer, unreachable };

// "refused", "timeout", "answer", "unreachable".
std::string_view rawValue(ProbeFailure failure);

// A report carries `reason` only when a probe lowered the status.
struct ReachableReport {
    std::string name;
    std::string title;
    ReachableStatus status = ReachableStatus::maintain;
    std::optional<ProbeFailure> reason;
    bool operator==(const ReachableReport&) const = default;
};

// Why a text was rejected. `path` names the offending member, e.g.
// "servers[2].port"; empty for the top level.
struct DecodingError {
    enum class Kind {
        invalidJSON,      // not exactly one JSON value in UTF-8
        memberMissing,    // a required member is not there
        wrongType,        // a value of another JSON type
        nullValue,        // null where a value is required
        valueDoesNotFit,  // a number that is not a whole number in range
        unknownStatus,    // a status text that names no case
    };
    Kind kind;
    std::string path;
    std::string description() const;
};

// The result of decoding: the value, or the error that rejected the whole text.
template <typename T>
class Decoded {
public:
    Decoded(T value) : result_(std::move(value)) {}
    Decoded(DecodingError error) : result_(std::move(error)) {}
    bool ok() const { return std::holds_alternative<T>(result_); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<T>(result_); }
    const DecodingError& error() const { return std::get<DecodingError>(result_); }

private:
    std::variant<T, DecodingError> result_;
};

// Decoding from UTF-8 JSON text. Every member is required and must have its
// exact type; unknown members are ignored; any rejection rejects the whole
// text. Defined for the records and ReachableStatus.
template <typename T>
Decoded<T> decodeJSON(std::string_view text);
template <> Decoded<ReachableStatus> decodeJSON<ReachableStatus>(std::string_view text);
template <> Decoded<Route> decodeJSON<Route>(std::string_view text);
template <> Decoded<ReachableNode> decodeJSON<ReachableNode>(std::string_view text);
template <> Decoded<ReachableConfig> decodeJSON<ReachableConfig>(std::string_view text);
template <> Decoded<RouteConfig> decodeJSON<RouteConfig>(std::string_view text);
template <> Decoded<ReachableReport> decodeJSON<ReachableReport>(std::string_view text);

// Compact UTF-8 JSON: no blanks, "/" written as "\/", non-ASCII characters
// as themselves.
std::string encodeJSON(ReachableStatus status);
std::string encodeJSON(const Route& route);
std::string encodeJSON(const ReachableNode& node);
std::string encodeJSON(const ReachableConfig& config);
std::string encodeJSON(const RouteConfig& config);
std::string encodeJSON(const ReachableReport& report);

}  // namespace quillon
