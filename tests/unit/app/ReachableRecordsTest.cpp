/*
 * Checks the JSON records of the reachability page: the exact raw status strings, decoding of a
 * server list, how one bad field fails the whole list with an error kind and a path, errors in the
 * list's own shape, and compact encoding that round-trips. node() gives a valid server patched by
 * each case, and list() puts servers under a fixed route.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/page/ReachableRecords.h"

using namespace quillon;
using json = nlohmann::json;
using Kind = DecodingError::Kind;

namespace {

// merge_patch replaces the named members and removes those set to null, e.g. node({{"port", 0}})
// keeps everything but the port.
json node(json changes = json::object()) {
    json base = {{"name", "hk-1"}, {"title", "香港 1"}, {"protocol", "https"},
                 {"host", "hk1.example.net"}, {"port", 443}, {"status", "OK"}};
    base.merge_patch(changes);  // a null in changes removes the member
    return base;
}

json list(json servers) { return {{"route", {{"name", "asia"}, {"title", "亚洲"}}}, {"servers", servers}}; }

}  // namespace

TEST(ReachableStatus, RawValuesAreExact) {
    // Enum names differ from the wire strings: fine is "OK" and congestion is "BLOCK".
    EXPECT_EQ(rawValue(ReachableStatus::maintain), "MAINTAIN");
    EXPECT_EQ(rawValue(ReachableStatus::congestion), "BLOCK");
    EXPECT_EQ(rawValue(ReachableStatus::fine), "OK");
    EXPECT_EQ(reachableStatusFromRaw("OK"), ReachableStatus::fine);
    EXPECT_EQ(reachableStatusFromRaw("BLOCK"), ReachableStatus::congestion);
    EXPECT_EQ(reachableStatusFromRaw("MAINTAIN"), ReachableStatus::maintain);
    // Matching is exact: another case, surrounding spaces and the empty string all fail.
    for (const char* raw : {"ok", "Block", " OK", "OK ", "", "FINE"}) EXPECT_FALSE(reachableStatusFromRaw(raw)) << raw;
    EXPECT_EQ(encodeJSON(ReachableStatus::congestion), "\"BLOCK\"");
    // Whitespace around a JSON value is accepted.
    EXPECT_EQ(decodeJSON<ReachableStatus>(" \"MAINTAIN\" ").value(), ReachableStatus::maintain);
}

TEST(ReachableConfig, DecodesAWholeList) {
    // The second server shows that an empty title and a whole-number 443.0 pass as valid; the
    // third shows the same for a port of 0 and an unknown extra member.
    auto text = list({node(), node({{"name", "jp"}, {"title", ""}, {"port", 443.0}, {"status", "BLOCK"}}),
                      node({{"protocol", "socks"}, {"port", 0}, {"status", "MAINTAIN"}, {"weight", 5}})});
    auto decoded = decodeJSON<ReachableConfig>("\n  " + text.dump(2) + "  \n");
    ASSERT_TRUE(decoded) << decoded.error().description();
    const auto& config = decoded.value();
    EXPECT_EQ(config.route, (Route{"asia", "亚洲"}));
    ASSERT_EQ(config.servers.size(), 3u);
    EXPECT_EQ(config.servers[0], (ReachableNode{"hk-1", "香港 1", "https", "hk1.example.net", 443, ReachableStatus::fine}));
    EXPECT_EQ(config.servers[1].name, "jp");
    EXPECT_EQ(config.servers[1].title, "");
    EXPECT_EQ(config.servers[1].port, 443);
    EXPECT_EQ(config.servers[1].status, ReachableStatus::congestion);
    EXPECT_EQ(config.servers[2].port, 0);
    EXPECT_EQ(config.servers[2].status, ReachableStatus::maintain);

    // An empty servers array is a valid list.
    auto empty = decodeJSON<ReachableConfig>(list(json::array()).dump());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().servers.empty());
}

TEST(ReachableConfig, OneBadServerRejectsTheWholeList) {
    // Ports past 65535, negative, fractional or beyond any integer do not fit; a string or a bool
    // is the wrong type. Each case spoils only the middle of three servers, so the error path must
    // start with servers[1].
    struct Case {
        json changes;
        Kind kind;
    } cases[] = {
        {{{"port", 70000}}, Kind::valueDoesNotFit},
        {{{"port", 65536}}, Kind::valueDoesNotFit},
        {{{"port", -1}}, Kind::valueDoesNotFit},
        {{{"port", 80.5}}, Kind::valueDoesNotFit},
        {{{"port", 1e300}}, Kind::valueDoesNotFit},
        {{{"port", "443"}}, Kind::wrongType},
        {{{"port", true}}, Kind::wrongType},
        {{{"status", "ok"}}, Kind::unknownStatus},
        {{{"status", " OK"}}, Kind::unknownStatus},
        {{{"status", "Maintain"}}, Kind::unknownStatus},
        {{{"status", 1}}, Kind::wrongType},
        {{{"host", nullptr}}, Kind::memberMissing},  // merge_patch: null removes the member
        {{{"name", 7}}, Kind::wrongType},
        {{{"title", false}}, Kind::wrongType},
        {{{"protocol", json::array({"http"})}}, Kind::wrongType},
        {{{"host", {{"v", 4}}}}, Kind::wrongType},
    };
    for (const auto& c : cases) {
        auto text = list({node(), node(c.changes), node()}).dump();
        auto decoded = decodeJSON<ReachableConfig>(text);
        ASSERT_FALSE(decoded) << c.changes.dump();
        EXPECT_EQ(decoded.error().kind, c.kind) << c.changes.dump() << ": " << decoded.error().description();
        EXPECT_EQ(decoded.error().path.rfind("servers[1].", 0), 0u) << decoded.error().path;
    }

    // Setting null through operator[] keeps the member, unlike merge_patch, which removed it in
    // the cases above; so this reports nullValue, not memberMissing.
    json withNull = node();
    withNull["host"] = nullptr;
    auto nullHost = decodeJSON<ReachableConfig>(list(json::array({withNull})).dump());
    ASSERT_FALSE(nullHost);
    EXPECT_EQ(nullHost.error().kind, Kind::nullValue);
    EXPECT_EQ(nullHost.error().path, "servers[0].host");
}

TEST(ReachableConfig, ShapeOfTheListItself) {
    // A top-level array or a route that is not an object is the wrong type, member names are
    // case-sensitive, trailing text or empty input is invalid JSON, and a null servers value or a
    // null server is nullValue.
    struct Case {
        std::string text;
        Kind kind;
    } cases[] = {
        {"[]", Kind::wrongType},
        {R"({"route": [], "servers": []})", Kind::wrongType},
        {R"({"route": {"name": "a"}, "servers": []})", Kind::memberMissing},
        {R"({"route": {"name": "a", "title": "b"}})", Kind::memberMissing},
        {R"({"route": {"name": "a", "title": "b"}, "servers": null})", Kind::nullValue},
        {R"({"route": {"name": "a", "title": "b"}, "servers": {}})", Kind::wrongType},
        {R"({"route": {"name": "a", "title": "b"}, "servers": [null]})", Kind::nullValue},
        {R"({"Route": {"name": "a", "title": "b"}, "servers": []})", Kind::memberMissing},
        {R"({"route": {"name": "a", "title": "b"}, "servers": []} x)", Kind::invalidJSON},
        {"", Kind::invalidJSON},
        {"{\"route\": {\"name\": \"\xff\", \"title\": \"b\"}, \"servers\": []}", Kind::invalidJSON},
    };
    for (const auto& c : cases) {
        auto decoded = decodeJSON<ReachableConfig>(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.text << ": " << decoded.error().description();
    }
}

TEST(ReachableRecords, EncodingIsCompactWithEscapedSlashes) {
    ReachableReport report{"hk/1", "香港/HK \"快\"\\", ReachableStatus::fine, std::nullopt};
    // Compact output with no spaces, "/" escaped as "\/", quotes and backslashes escaped, and
    // non-ASCII text written as is; there is no reason member when it is nullopt.
    EXPECT_EQ(encodeJSON(report), R"({"name":"hk\/1","title":"香港\/HK \"快\"\\","status":"OK"})");

    // A probe's reason only where it lowered the status.
    ReachableReport timedOut{"hk", "香港", ReachableStatus::maintain, ProbeFailure::timedOut};
    EXPECT_EQ(encodeJSON(timedOut), R"({"name":"hk","title":"香港","status":"MAINTAIN","reason":"timeout"})");
    EXPECT_EQ(decodeJSON<ReachableReport>(encodeJSON(timedOut)).value(), timedOut);
    // A reason other than the known strings fails to decode.
    EXPECT_FALSE(decodeJSON<ReachableReport>(R"({"name":"hk","title":"","status":"MAINTAIN","reason":"slow"})"));

    RouteConfig announcement{{"asia", "亚洲"},
                             {{"hk", "hk1.example.net", "https", 443, ReachableStatus::fine},
                              {"jp", "a/b\n\x01", "http", 8080, ReachableStatus::maintain}}};
    EXPECT_EQ(encodeJSON(announcement),
              R"({"route":{"name":"asia","title":"亚洲"},"servers":[)"
              R"({"name":"hk","title":"hk1.example.net","protocol":"https","port":443,"status":"OK"},)"
              R"({"name":"jp","title":"a\/b\n\u0001","protocol":"http","port":8080,"status":"MAINTAIN"}]})");
    EXPECT_EQ(encodeJSON(RouteConfig{{"r", "t"}, {}}), R"({"route":{"name":"r","title":"t"},"servers":[]})");

    // Every record reads back what it writes.
    auto parsed = json::parse(encodeJSON(report));
    EXPECT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed["title"], "香港/HK \"快\"\\");
    EXPECT_EQ(decodeJSON<ReachableReport>(encodeJSON(report)).value(), report);
    EXPECT_EQ(decodeJSON<RouteConfig>(encodeJSON(announcement)).value(), announcement);
    // 65535 is the highest port and still encodes and decodes unchanged.
    ReachableConfig config{{"a", "b"}, {{"n", "t", "http", "h", 65535, ReachableStatus::congestion}}};
    EXPECT_EQ(encodeJSON(config),
              R"({"route":{"name":"a","title":"b"},"servers":[{"name":"n","title":"t","protocol":"http",)"
              R"("host":"h","port":65535,"status":"BLOCK"}]})");
    EXPECT_EQ(decodeJSON<ReachableConfig>(encodeJSON(config)).value(), config);
}
