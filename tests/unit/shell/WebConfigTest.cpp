/*
 * Tests WebConfig, which locates the bundle's public/config.json, parses it and exposes the start
 * page, the plugin map and the window settings, with defaults for anything missing. An unusable
 * source gives a configuration that is not present and holds only defaults. Only a syntax error is
 * logged, once per read. Values of the wrong type are dropped key by key, and numbers and booleans
 * go through the lenient readings checked further down.
 */
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "shell/common/WebConfig.h"

using namespace quillon;
using namespace quillon::test;
using json = nlohmann::json;

namespace {

// Wraps one window object in a whole configuration and parses it, so each case takes the same path
// as a file's text.
WindowSettings windowOf(const json& window) { return WebConfig::parse(json{{"window", window}}.dump()).window(); }

// What every unusable source must give: not present, main falling back to public/index.html, no
// plugins, no window values and a titlebar that is neither visible nor draggable.
void expectEmpty(const WebConfig& config) {
    EXPECT_FALSE(config.present());
    EXPECT_EQ(config.main(), "public/index.html");
    EXPECT_TRUE(config.plugins().empty());
    auto window = config.window();
    EXPECT_FALSE(window.width || window.title || window.opaque);
    EXPECT_FALSE(window.titlebar.visible);
    EXPECT_FALSE(window.titlebar.draggable);
}

}  // namespace

TEST(WebConfig, ReadsTheConfigurationResourceOfTheMainBundle) {
    TempEnvironment env;
    TestBundle bundle(env.root());
    // The bundle has no config.json yet, so locate returns an empty optional.
    EXPECT_FALSE(WebConfig::locate());

    writeFile(bundle.resources() / "public/config.json", R"({
        "main": "public/start.html",
        "plugins": {"quill": "QuillDispatch", "tray": "StatusItem"},
        "window": {"title": "Quillon", "width": 960, "height": 640, "position": "center",
                   "titlebar": {"visible": true}}
    })");
    auto path = WebConfig::locate();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, bundle.resources() / "public/config.json");
    // A leading ./ and a missing .json suffix still find the same file.
    EXPECT_EQ(WebConfig::locate("./public/config"), path);

    auto config = WebConfig::read(path);
    EXPECT_TRUE(config.present());
    EXPECT_EQ(config.main(), "public/start.html");
    EXPECT_EQ(config.plugins(), (std::map<std::string, std::string>{{"quill", "QuillDispatch"}, {"tray", "StatusItem"}}));
    auto window = config.window();
    EXPECT_EQ(window.title, "Quillon");
    EXPECT_EQ(window.width, 960);
    EXPECT_EQ(window.height, 640);
    EXPECT_TRUE(window.centered());
    EXPECT_TRUE(window.titlebar.visible);
    EXPECT_EQ(config.settings()["window"]["width"], 960);
}

TEST(WebConfig, UnusableFilesReadAsNoConfiguration) {
    TempEnvironment env;
    SystemLogRecorder log;
    // A missing path, a missing file, a top-level array and text that is not UTF-8 all read as no
    // configuration, without a log line.
    expectEmpty(WebConfig::read(std::nullopt));
    expectEmpty(WebConfig::read(env.root() / "missing.json"));
    expectEmpty(WebConfig::parse("[{\"main\": \"x.html\"}]"));
    expectEmpty(WebConfig::parse("{\"main\": \"x\xff.html\"}"));  // not UTF-8
    EXPECT_TRUE(log.lines().empty());
}

TEST(WebConfig, SyntaxErrorLogsOncePerRead) {
    TempEnvironment env;
    SystemLogRecorder log;
    writeFile(env.root() / "config.json", "{\"main\": \"public/index.html\",}");
    expectEmpty(WebConfig::read(env.root() / "config.json"));
    // The trailing comma is the syntax error; a second read of the same file logs again, so
    // nothing is cached between reads.
    EXPECT_EQ(log.matching("NSString JSONObject error: ").size(), 1u);
    expectEmpty(WebConfig::read(env.root() / "config.json"));
    EXPECT_EQ(log.matching("NSString JSONObject error: ").size(), 2u);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(WebConfig, WrongTypesCountAsAbsent) {
    auto config = WebConfig::parse(R"({
        "main": 12,
        "plugins": {"quill": "QuillDispatch", "broken": 3, "other": null, "list": ["App"]},
        "window": {"title": 5, "position": true, "width": null, "height": {}, "alpha": [],
                   "opaque": null, "scrollable": {}, "titlebar": []}
    })");
    // Only the wrong-typed keys are dropped, so the file still counts as present: main falls back
    // to its default, plugins keeps the one string class, and the titlebar keeps its default
    // height of 22.
    EXPECT_TRUE(config.present());
    EXPECT_EQ(config.main(), "public/index.html");
    EXPECT_EQ(config.plugins(), (std::map<std::string, std::string>{{"quill", "QuillDispatch"}}));
    auto window = config.window();
    EXPECT_FALSE(window.title || window.position || window.width || window.height || window.alpha ||
                 window.opaque || window.scrollable);
    EXPECT_FALSE(window.titlebar.visible);
    EXPECT_EQ(window.titlebar.height, 22);

    // A window or plugins value that is not an object is ignored on its own rather than voiding
    // the whole file.
    for (const char* text : {R"({"window": []})", R"({"window": "wide"})", R"({"plugins": ["QuillDispatch"]})"}) {
        auto other = WebConfig::parse(text);
        EXPECT_TRUE(other.present());
        EXPECT_TRUE(other.plugins().empty());
        EXPECT_FALSE(other.window().width);
    }
}

TEST(WebConfig, NumbersAndBooleansUseThePlatformReadings) {
    struct Case {
        json value;
        std::optional<double> number;
        std::optional<bool> boolean;
    } cases[] = {
        {800, 800, true},
        {0, 0, false},
        {30.9, 30.9, true},
        {-0.5, -0.5, true},
        {true, 1, true},
        {false, 0, false},
        {"640", 640, true},
        {" 12.5px", 12.5, true},
        {"-3e2", -300, true},  // the sign is skipped, "3" is a non-zero digit
        {"abc", 0, false},
        {"", 0, false},
        {"YES", 0, true},
        {"true", 0, true},
        {"no", 0, false},
        {"007", 7, true},
        {"0", 0, false},
        {nullptr, std::nullopt, std::nullopt},
        {json::object(), std::nullopt, std::nullopt},
        {json::array({1}), std::nullopt, std::nullopt},
    };
    // Numbers and booleans are taken as they are, with true as 1. Strings read their leading
    // number after spaces, so "12.5px" gives 12.5 and "abc" gives 0. A string counts as true when
    // it starts, past any sign, with Y, T or a non-zero digit, so "YES" is true while reading 0,
    // and "007" reads 7 and true. null, objects and arrays give no reading.
    for (const auto& c : cases) {
        EXPECT_EQ(numberReading(c.value), c.number) << c.value.dump();
        EXPECT_EQ(booleanReading(c.value), c.boolean) << c.value.dump();
    }
}

TEST(WebConfig, WindowSettings) {
    auto sized = windowOf({{"width", "800"}, {"min_width", 300}, {"max_height", 900}, {"opaque", 0},
                           {"scrollable", 1}, {"alpha", "0.5"}});
    EXPECT_EQ(sized.width, 800);
    EXPECT_FALSE(sized.height);
    EXPECT_FALSE(sized.minSize());  // min_width without min_height
    EXPECT_FALSE(sized.maxSize());  // max_height without max_width
    // opaque 0 and scrollable 1 go through the boolean reading, and alpha "0.5" through the number
    // reading.
    EXPECT_EQ(sized.opaque, false);
    EXPECT_EQ(sized.scrollable, true);
    EXPECT_EQ(sized.alpha, 0.5);

    auto bounded = windowOf({{"min_width", 300}, {"min_height", "200"}, {"max_width", 1200}, {"max_height", 900}});
    EXPECT_EQ(bounded.minSize(), std::make_pair(300.0, 200.0));
    EXPECT_EQ(bounded.maxSize(), std::make_pair(1200.0, 900.0));

    // centered() wants exactly the lower-case string center; another case, spelling or a leading
    // space does not count.
    for (const char* position : {"Center", "centre", " center", ""})
        EXPECT_FALSE(windowOf({{"position", position}}).centered()) << position;
    EXPECT_TRUE(windowOf({{"position", "center"}}).centered());

    struct Strip {
        json titlebar;
        bool visible, draggable;
        int height;
    } strips[] = {
        {json::object(), false, false, 22},
        {{{"draggable", true}}, false, true, 22},
        {{{"draggable", 1}, {"height", 30.9}}, false, true, 30},
        {{{"draggable", true}, {"height", "40"}}, false, true, 40},
        {{{"visible", true}, {"height", -4.7}}, true, false, -4},
        {{{"visible", "false"}, {"height", nullptr}}, false, false, 22},
        {{{"visible", 2}}, true, false, 22},
    };
    // The titlebar height is the number reading cut toward zero, 30.9 to 30 and -4.7 to -4, and 22
    // when absent or null. visible and draggable are boolean readings defaulting to false, so
    // "false" reads false and 2 reads true.
    for (const auto& s : strips) {
        auto bar = windowOf({{"titlebar", s.titlebar}}).titlebar;
        EXPECT_EQ(bar.visible, s.visible) << s.titlebar.dump();
        EXPECT_EQ(bar.draggable, s.draggable) << s.titlebar.dump();
        EXPECT_EQ(bar.height, s.height) << s.titlebar.dump();
    }
}
