/*
 * Tests the shell's common helpers: `JSONString` and `JSONObject`, the UTF-8 check, base64
 * encoding and decoding, and `bundleResourcePath`. `SystemLogRecorder` captures what is logged
 * during each check. The JSON tests therefore check both the result and that failures log exactly
 * one line with a fixed prefix, while successes and non-UTF-8 input log nothing.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "TestEnvironment.h"
#include "shell/common/Base64.h"
#include "shell/common/Json.h"
#include "shell/common/ResourcePath.h"

using namespace quillon;
using namespace quillon::test;
using json = nlohmann::json;

namespace {
// Turns decoded bytes into a string so they compare directly with the expected text.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
}  // namespace

TEST(JSONString, WritesContainersPrettyPrinted) {
    SystemLogRecorder log;
    json object = {{"name", "窗口"}, {"nested", {{"list", {1, 2.5, true, nullptr}}}}};
    auto written = JSONString(object);
    ASSERT_TRUE(written);
    // A newline in the output shows the text was pretty-printed rather than written compactly.
    EXPECT_NE(written->find('\n'), std::string::npos);
    // Non-ASCII text stays as written rather than being escaped.
    EXPECT_NE(written->find("窗口"), std::string::npos);
    EXPECT_EQ(json::parse(*written), object);

    auto array = JSONString(json::array({"a", {{"b", 1}}}));
    ASSERT_TRUE(array);
    EXPECT_EQ(json::parse(*array), json::array({"a", {{"b", 1}}}));
    // `value_or("?")` makes a failed write show up as "?" in the message.
    EXPECT_EQ(JSONString(json::object()).value_or("?"), "{}");
    EXPECT_TRUE(log.lines().empty());
}

// The log prefix follows the top-level value: an array gets the array prefix, and everything else,
// even the bare 42, gets the dictionary one.
TEST(JSONString, UnrepresentableValuesLogTheContainersLine) {
    struct Case {
        json value;
        const char* prefix;
    } cases[] = {
        {json::array({std::string("\xff\xfe")}), "NSArray JSONString error: "},
        {json{{"bad", std::string("\xc3")}}, "NSDictionary JSONString error: "},
        {json{{"n", NAN}}, "NSDictionary JSONString error: "},
        {json::array({json::array({INFINITY})}), "NSArray JSONString error: "},
        {json(42), "NSDictionary JSONString error: "},
    };
    for (const auto& c : cases) {
        SystemLogRecorder log;
        EXPECT_FALSE(JSONString(c.value)) << c.value.type_name();
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.matching(c.prefix).size(), 1u) << log.lines()[0];
        // The line must be longer than its prefix, so it carries a reason after the prefix.
        EXPECT_GT(log.lines()[0].size(), std::string(c.prefix).size());
    }
}

TEST(JSONObject, ParsesContainersOnly) {
    SystemLogRecorder log;
    EXPECT_EQ(JSONObject("[]"), json::array());
    EXPECT_EQ(JSONObject(" {\"a\": [1, {\"b\": null}]} \n"), json::parse(R"({"a":[1,{"b":null}]})"));
    EXPECT_TRUE(log.lines().empty());

    // Scalars at top level, cut-off text, empty input, a trailing comma and two values in a row
    // are each refused with one logged line.
    for (const char* bad : {"42", "\"quoted\"", "true", "null", "{\"a\":", "", "[1,]", "{} {}"}) {
        SystemLogRecorder failing;
        EXPECT_FALSE(JSONObject(bad)) << bad;
        ASSERT_EQ(failing.lines().size(), 1u) << bad;
        EXPECT_EQ(failing.matching("NSString JSONObject error: ").size(), 1u) << failing.lines()[0];
    }
}

TEST(JSONObject, TextThatIsNotUtf8GivesNothingAndLogsNothing) {
    SystemLogRecorder log;
    EXPECT_FALSE(JSONObject("[\"\xc0\xaf\"]"));
    EXPECT_FALSE(JSONObject("{\"a\": \"\xed\xa0\x80\"}"));  // a surrogate
    // Invalid UTF-8 gives nothing, like malformed JSON, but unlike it logs no line.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(isValidUTF8("plain, é, 窗, 😀"));
    EXPECT_FALSE(isValidUTF8("\xe7\xaa"));  // cut short
}

TEST(Base64, EncodesTheStandardVectors) {
    struct Case {
        std::string bytes, encoded;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes.data(), c.bytes.size()), c.encoded) << c.bytes;
        EXPECT_EQ(text(base64Decode(c.encoded)), c.bytes) << c.encoded;
    }
    // Long input: no line breaks, 4 * ceil(n / 3) characters.
    std::vector<std::uint8_t> all(1000);
    // `i * 7` is cut to a byte, so the input mixes many byte values rather than a simple run.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
    auto encoded = base64Encode(all);
    // For 1000 bytes this is 4 * 334 = 1336 characters, the last group padded.
    EXPECT_EQ(encoded.size(), 4 * ((all.size() + 2) / 3));
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(base64Decode(encoded), all);
}

TEST(Base64, DecodingSkipsEveryByteOutsideTheAlphabet) {
    struct Case {
        std::string encoded, bytes;
    } cases[] = {
        {"Zm9v\nYmFy\n", "foobar"},
        {" Z m 9 v Y m F y ", "foobar"},
        {"Zm9vYmFy\r\n\r\n  ", "foobar"},
        {"Zg==Zm8=", "f\x06" "f"},  // "=" mid-text is skipped: "ZgZm" + a lone "8"
        {"Zm=9v", "foo"},
        {"Zm9vY", "foo"},              // a lone last value gives nothing
        {"Zm9vYg", "foob"},            // two values give one byte
        {"Zm9vYmE", "fooba"},          // three values give two bytes
        {"-_*.!", ""},                 // the URL-safe letters are not in the alphabet
        {"====", ""},
    };
    // The cases show `=` skipped like any other byte outside the alphabet. "Zm=9v", for example,
    // decodes as "Zm9v", which gives "foo".
    for (const auto& c : cases) EXPECT_EQ(text(base64Decode(c.encoded)), c.bytes) << c.encoded;

    const char* terminated = "Zm9vYmFy";
    EXPECT_EQ(text(base64Decode(terminated, SIZE_MAX)), "foobar");
    // With a length of 4 only "Zm9v" is read, giving "foo". With `SIZE_MAX` the test expects
    // "foobar", so decoding stops at the terminating NUL.
    EXPECT_EQ(text(base64Decode(terminated, 4)), "foo");
}

TEST(BundleResourcePath, FindsFilesAmongTheResourcesOnly) {
    TempEnvironment env;
    TestBundle bundle(env.root());
    writeFile(bundle.resources() / "ic_menu.png", "png");
    writeFile(bundle.resources() / "sounds/done.wav", "wav");
    writeFile(bundle.path() / "secret.txt", "outside");

    EXPECT_EQ(bundleResourcePath("ic_menu.png"), bundle.resources() / "ic_menu.png");
    EXPECT_EQ(bundleResourcePath("sounds/done.wav"), bundle.resources() / "sounds/done.wav");
    // A leading slash is accepted and names the same file under the resources.
    EXPECT_EQ(bundleResourcePath("/sounds/done.wav"), bundle.resources() / "sounds/done.wav");
    // A bare file name is not searched for in subdirectories.
    EXPECT_FALSE(bundleResourcePath("done.wav"));
    EXPECT_FALSE(bundleResourcePath("missing.png"));
    // A directory path is refused even though the directory exists.
    EXPECT_FALSE(bundleResourcePath("sounds/"));
    // Paths that climb out of the resources are refused even though `secret.txt` exists in the
    // bundle.
    EXPECT_FALSE(bundleResourcePath("../secret.txt"));
    EXPECT_FALSE(bundleResourcePath("sounds/../../secret.txt"));
    // Not the shorter path before a NUL.
    EXPECT_FALSE(bundleResourcePath(std::string("ic_menu.png\0.txt", 16)));
}
