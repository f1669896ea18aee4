/*
 * Reads and writes the JSON records of routes, server lists, nodes, statuses and probe reports.
 * Decoding parses the text with nlohmann's non-throwing parser and then walks it with small reader
 * functions. Each reader either fills one field or returns a DecodingError whose path names the
 * spot that failed, such as "servers[2].port". The first failure rejects the whole text, and no
 * partial record comes back. Encoding is written by hand: writer functions append to one string,
 * writeLabels opens each record, and the caller closes it. Statuses and failure reasons travel as
 * fixed raw strings that rawValue maps in both directions.
 */
#include "app/page/ReachableRecords.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace quillon {
namespace {

using json = nlohmann::json;
using Kind = DecodingError::Kind;

// At the top level the parent path is empty, so the name stands alone ("" and "port" give "port");
// below it, "servers[0]" and "port" give "servers[0].port".
std::string memberPath(const std::string& parent, std::string_view name) {
    return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// For example, "servers" and 2 give "servers[2]".
std::string elementPath(const std::string& parent, std::size_t index) {
    return parent + "[" + std::to_string(index) + "]";
}

// Each reader fills `out` or returns the error that rejects the whole text.
using Failure = std::optional<DecodingError>;

Failure fail(Kind kind, std::string path) { return DecodingError{kind, std::move(path)}; }

// A JSON null is reported as nullValue rather than wrongType, so the error tells a null apart from
// a value of some other kind.
Failure checkPresent(const json& value, const std::string& path) {
    if (value.is_null()) return fail(Kind::nullValue, path);
    return std::nullopt;
}

Failure readText(const json& value, const std::string& path, std::string& out) {
    if (auto failure = checkPresent(value, path)) return failure;
    if (!value.is_string()) return fail(Kind::wrongType, path);
    out = value.get<std::string>();
    return std::nullopt;
}

// nlohmann keeps three number kinds (unsigned, signed, floating), and each is range-checked to
// 0..65535. For example, 70000 gives valueDoesNotFit, -1 reaches the signed branch and fails, and
// the string "443" gives wrongType.
Failure readPort(const json& value, const std::string& path, std::uint16_t& out) {
    if (auto failure = checkPresent(value, path)) return failure;
    if (!value.is_number()) return fail(Kind::wrongType, path);
    // The unsigned check has to come first because is_number_integer is also true for unsigned
    // values; after it, the signed branch sees only negative integers.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > 65535) return fail(Kind::valueDoesNotFit, path);
        out = static_cast<std::uint16_t>(number);
    } else if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < 0 || number > 65535) return fail(Kind::valueDoesNotFit, path);
        out = static_cast<std::uint16_t>(number);
    } else {
        // 443.0 and 4.43e2 are whole numbers too.
        double number = value.get<double>();
        // The isfinite check comes before the whole-number test: 443.0 passes, while 443.5 fails
        // because trunc gives 443.
        if (!std::isfinite(number) || std::trunc(number) != number || number < 0 || number > 65535)
            return fail(Kind::valueDoesNotFit, path);
        out = static_cast<std::uint16_t>(number);
    }
    return std::nullopt;
}

Failure readStatus(const json& value, const std::string& path, ReachableStatus& out) {
    std::string raw;
    if (auto failure = readText(value, path, raw)) return failure;
    // The match is exact and case-sensitive, so "ok" is rejected as unknownStatus while "OK" is
    // accepted.
    auto status = reachableStatusFromRaw(raw);
    if (!status) return fail(Kind::unknownStatus, path);
    out = *status;
    return std::nullopt;
}

// The member's value, or the failure for a member that is not there (or a
// container that is no object).
Failure memberOf(const json& object, const std::string& path, std::string_view name, const json*& out) {
    // A null container reports nullValue and any other non-object reports wrongType, both at the
    // container's own path; a missing member reports the member's full path.
    if (!object.is_object()) return fail(object.is_null() ? Kind::nullValue : Kind::wrongType, path);
    auto it = object.find(name);
    if (it == object.end()) return fail(Kind::memberMissing, memberPath(path, name));
    out = &*it;
    return std::nullopt;
}

template <typename Reader, typename Field>
Failure readMember(const json& object, const std::string& path, std::string_view name, Reader reader,
                   Field& out) {
    const json* value = nullptr;
    if (auto failure = memberOf(object, path, name, value)) return failure;
    // The reader gets the member's path, so errors from nested records keep extending it.
    return reader(*value, memberPath(path, name), out);
}

Failure readRoute(const json& value, const std::string& path, Route& out) {
    if (auto failure = checkPresent(value, path)) return failure;
    if (!value.is_object()) return fail(Kind::wrongType, path);
    if (auto failure = readMember(value, path, "name", readText, out.name)) return failure;
    return readMember(value, path, "title", readText, out.title);
}

// Members are read in a fixed order, so when several are bad only the first in that order is
// reported. Extra members are ignored.
Failure readNode(const json& value, const std::string& path, ReachableNode& out) {
    if (auto failure = checkPresent(value, path)) return failure;
    if (!value.is_object()) return fail(Kind::wrongType, path);
    if (auto failure = readMember(value, path, "name", readText, out.name)) return failure;
    if (auto failure = readMember(value, path, "title", readText, out.title)) return failure;
    if (auto failure = readMember(value, path, "protocol", readText, out.protocol)) return failure;
    if (auto failure = readMember(value, path, "host", readText, out.host)) return failure;
    if (auto failure = readMember(value, path, "port", readPort, out.port)) return failure;
    return readMember(value, path, "status", readStatus, out.status);
}

// Like a node, but with no host member.
Failure readAnnounced(const json& value, const std::string& path, AnnouncedServer& out) {
    if (auto failure = checkPresent(value, path)) return failure;
    if (!value.is_object()) return fail(Kind::wrongType, path);
    if (auto failure = readMember(value, path, "name", readText, out.name)) return failure;
    if (auto failure = readMember(value, path, "title", readText, out.title)) return failure;
    if (auto failure = readMember(value, path, "protocol", readText, out.protocol)) return failure;
    if (auto failure = readMember(value, path, "port", readPort, out.port)) return failure;
    return readMember(value, path, "status", readStatus, out.status);
}

Failure readReason(const json& value, const std::string& path, std::optional<ProbeFailure>& out) {
    std::string raw;
    if (auto failure = readText(value, path, raw)) return failure;
    // Each of the four reasons is compared with its raw string (for example "timeout" gives
    // timedOut); out is set only on a match.
    for (auto reason : {ProbeFailure::refused, ProbeFailure::timedOut, ProbeFailure::wrongAnswer,
                        ProbeFailure::unreachable})
        if (rawValue(reason) == raw) out = reason;
    // decodeWith starts the record with an empty reason, so an unmatched text leaves out empty and
    // is rejected here.
    if (!out) return fail(Kind::unknownStatus, path);
    return std::nullopt;
}

Failure readReport(const json& value, const std::string& path, ReachableReport& out) {
    if (auto failure = checkPresent(value, path)) return failure;
    if (!value.is_object()) return fail(Kind::wrongType, path);
    if (auto failure = readMember(value, path, "name", readText, out.name)) return failure;
    if (auto failure = readMember(value, path, "title", readText, out.title)) return failure;
    if (auto failure = readMember(value, path, "status", readStatus, out.status)) return failure;
    // An absent reason member leaves the report without a reason; a reason that is present but
    // null still fails as nullValue.
    if (!value.contains("reason")) return std::nullopt;
    return readMember(value, path, "reason", readReason, out.reason);
}

template <typename Element, typename ElementReader>
auto listReader(ElementReader readElement) {
    // The reader is returned as a lambda so that readMember can call it like any other reader.
    // Elements are collected in a local list and assigned to out only after all of them succeed,
    // so a bad element leaves out untouched.
    return [readElement](const json& value, const std::string& path, std::vector<Element>& out) -> Failure {
        if (auto failure = checkPresent(value, path)) return failure;
        if (!value.is_array()) return fail(Kind::wrongType, path);
        std::vector<Element> list;
        list.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            Element element;
            if (auto failure = readElement(value[i], elementPath(path, i), element)) return failure;
            list.push_back(std::move(element));
        }
        out = std::move(list);
        return std::nullopt;
    };
}

// Shared by both list types; Config only needs a route and a servers vector.
template <typename Config, typename Element, typename ElementReader>
Failure readRouteList(const json& value, const std::string& path, Config& out, ElementReader readElement) {
    if (auto failure = checkPresent(value, path)) return failure;
    if (!value.is_object()) return fail(Kind::wrongType, path);
    if (auto failure = readMember(value, path, "route", readRoute, out.route)) return failure;
    return readMember(value, path, "servers", listReader<Element>(readElement), out.servers);
}

Failure readReachableConfig(const json& value, const std::string& path, ReachableConfig& out) {
    return readRouteList<ReachableConfig, ReachableNode>(value, path, out, readNode);
}

Failure readRouteConfig(const json& value, const std::string& path, RouteConfig& out) {
    return readRouteList<RouteConfig, AnnouncedServer>(value, path, out, readAnnounced);
}

template <typename T, typename Reader>
Decoded<T> decodeWith(std::string_view text, Reader reader) {
    // The parser refuses text that is not exactly one value, and strings that
    // are not UTF-8.
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    // invalidJSON carries an empty path, so its description has no " at" part.
    if (value.is_discarded()) return DecodingError{Kind::invalidJSON, {}};
    T out{};
    // The walk starts from an empty path, so top-level members appear under their bare names.
    if (auto failure = reader(value, std::string{}, out)) return *failure;
    return out;
}

// A JSON string literal with "/" escaped and non-ASCII bytes kept as they are.
void writeText(std::string& out, std::string_view text) {
    // Bytes of 0x80 and above are copied unchanged, so UTF-8 text passes through as it is.
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Every key after the first is preceded by a comma; the caller says which key comes first.
void writeKey(std::string& out, std::string_view key, bool first) {
    if (!first) out += ',';
    writeText(out, key);
    out += ':';
}

// Opens an object with the "name" and "title" members that every record but
// the lists starts with.
void writeLabels(std::string& out, const std::string& name, const std::string& title) {
    // The object is left open so the caller can add members and must close it with '}'.
    out += '{';
    writeKey(out, "name", true);
    writeText(out, name);
    writeKey(out, "title", false);
    writeText(out, title);
}

void writeRoute(std::string& out, const Route& route) {
    writeLabels(out, route.name, route.title);
    out += '}';
}

void writeNode(std::string& out, const ReachableNode& node) {
    writeLabels(out, node.name, node.title);
    writeKey(out, "protocol", false);
    writeText(out, node.protocol);
    writeKey(out, "host", false);
    writeText(out, node.host);
    writeKey(out, "port", false);
    // The port is written as a bare number, which readPort accepts on the way back in.
    out += std::to_string(node.port);
    writeKey(out, "status", false);
    writeText(out, rawValue(node.status));
    out += '}';
}

void writeAnnounced(std::string& out, const AnnouncedServer& server) {
    writeLabels(out, server.name, server.title);
    writeKey(out, "protocol", false);
    writeText(out, server.protocol);
    writeKey(out, "port", false);
    out += std::to_string(server.port);
    writeKey(out, "status", false);
    writeText(out, rawValue(server.status));
    out += '}';
}

// Servers are separated by commas; an empty list gives "servers":[].
template <typename Config, typename ElementWriter>
std::string writeRouteList(const Config& config, ElementWriter writeElement) {
    std::string out = "{";
    writeKey(out, "route", true);
    writeRoute(out, config.route);
    writeKey(out, "servers", false);
    out += '[';
    for (std::size_t i = 0; i < config.servers.size(); ++i) {
        if (i) out += ',';
        writeElement(out, config.servers[i]);
    }
    out += "]}";
    return out;
}

}  // namespace

// The congestion case travels as "BLOCK" and fine as "OK". Any value outside the three cases falls
// back to "MAINTAIN".
std::string_view rawValue(ReachableStatus status) {
    switch (status) {
        case ReachableStatus::maintain: return "MAINTAIN";
        case ReachableStatus::congestion: return "BLOCK";
        case ReachableStatus::fine: return "OK";
    }
    return "MAINTAIN";
}

std::string_view rawValue(ProbeFailure failure) {
    switch (failure) {
        case ProbeFailure::refused: return "refused";
        case ProbeFailure::timedOut: return "timeout";
        case ProbeFailure::wrongAnswer: return "answer";
        case ProbeFailure::unreachable: return "unreachable";
    }
    return "unreachable";
}

// Inverse of rawValue, found by scanning all three cases; no match gives nullopt.
std::optional<ReachableStatus> reachableStatusFromRaw(std::string_view raw) {
    for (auto status : {ReachableStatus::maintain, ReachableStatus::congestion, ReachableStatus::fine}) {
        if (rawValue(status) == raw) return status;
    }
    return std::nullopt;
}

// For example, wrongType at "servers[0].port" gives "wrong type at servers[0].port".
std::string DecodingError::description() const {
    const char* what = "";
    switch (kind) {
        case Kind::invalidJSON: what = "the text is not valid JSON"; break;
        case Kind::memberMissing: what = "member missing"; break;
        case Kind::wrongType: what = "wrong type"; break;
        case Kind::nullValue: what = "null value"; break;
        case Kind::valueDoesNotFit: what = "value does not fit"; break;
        case Kind::unknownStatus: what = "status names no case"; break;
    }
    return path.empty() ? std::string(what) : std::string(what) + " at " + path;
}

template <>
Decoded<ReachableStatus> decodeJSON<ReachableStatus>(std::string_view text) {
    return decodeWith<ReachableStatus>(text, readStatus);
}
template <>
Decoded<Route> decodeJSON<Route>(std::string_view text) {
    return decodeWith<Route>(text, readRoute);
}
template <>
Decoded<ReachableNode> decodeJSON<ReachableNode>(std::string_view text) {
    return decodeWith<ReachableNode>(text, readNode);
}
template <>
Decoded<ReachableConfig> decodeJSON<ReachableConfig>(std::string_view text) {
    return decodeWith<ReachableConfig>(text, readReachableConfig);
}
template <>
Decoded<RouteConfig> decodeJSON<RouteConfig>(std::string_view text) {
    return decodeWith<RouteConfig>(text, readRouteConfig);
}
template <>
Decoded<ReachableReport> decodeJSON<ReachableReport>(std::string_view text) {
    return decodeWith<ReachableReport>(text, readReport);
}

// This gives the quoted raw string, such as "BLOCK" with its quotes, which
// decodeJSON<ReachableStatus> reads back.
std::string encodeJSON(ReachableStatus status) {
    std::string out;
    writeText(out, rawValue(status));
    return out;
}

std::string encodeJSON(const Route& route) {
    std::string out;
    writeRoute(out, route);
    return out;
}

std::string encodeJSON(const ReachableNode& node) {
    std::string out;
    writeNode(out, node);
    return out;
}

std::string encodeJSON(const ReachableConfig& config) { return writeRouteList(config, writeNode); }

std::string encodeJSON(const RouteConfig& config) { return writeRouteList(config, writeAnnounced); }

// The reason member is written only when there is one, which matches readReport accepting a record
// without it.
std::string encodeJSON(const ReachableReport& report) {
    std::string out;
    writeLabels(out, report.name, report.title);
    writeKey(out, "status", false);
    writeText(out, rawValue(report.status));
    if (report.reason) {
        writeKey(out, "reason", false);
        writeText(out, rawValue(*report.reason));
    }
    out += '}';
    return out;
}

}  // namespace quillon
