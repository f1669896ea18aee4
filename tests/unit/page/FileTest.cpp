#include <gtest/gtest.h>

#include "PageTestSupport.h"
#include "TestEnvironment.h"
#include "quillon/script/Class.h"
#include "shell/page/File.h"

#include <unistd.h>

using namespace quillon;

namespace {
struct FilePage : test::ScriptPage {
    test::TempEnvironment env;
    std::string dir = env.home().string();
    FilePage() { context.set("file", std::make_shared<File>(controller)); }
};
}  // namespace

TEST(File, JsonRoundTripsThroughIndentedText) {
    FilePage page;
    page.run("file.write('" + page.dir + "/a.json', {name: 'Ünï', list: [1, 'two', null], nested: {ok: true}}, 'json')");
    EXPECT_EQ(page.text("JSON.stringify(file.read('" + page.dir + "/a.json', 'json'))"),
              "{\"list\":[1,\"two\",null],\"name\":\"Ünï\",\"nested\":{\"ok\":true}}");
    EXPECT_NE(test::readFile(page.dir + "/a.json").find("\n  \""), std::string::npos);
    // An array is written as an object keyed by its indices.
    page.run("file.write('" + page.dir + "/b.json', ['x', 'y'], 'json')");
    EXPECT_EQ(page.text("JSON.stringify(file.read('" + page.dir + "/b.json', 'json'))"), "{\"0\":\"x\",\"1\":\"y\"}");
}

TEST(File, TextWritesReplaceTheFileAndReadsGiveItBack) {
    FilePage page;
    const std::string path = page.dir + "/t.txt";
    page.run("file.write('" + path + "', 'first version, longer', 'string'); file.write('" + path + "', 42, 'string')");
    EXPECT_EQ(test::readFile(path), "42");
    EXPECT_EQ(page.text("file.read('" + path + "', 'string')"), "42");
    EXPECT_TRUE(page.run("file.exists('" + path + "')").toBoolean());
    EXPECT_TRUE(page.run("file.exists('" + page.dir + "')").toBoolean());
    // JSON whose top level is no array or object reads as undefined.
    EXPECT_EQ(page.text("typeof file.read('" + path + "', 'json')"), "undefined");
}

TEST(File, RefusedTypesMissingFilesAndBadTextGiveUndefinedAndWriteNothing) {
    FilePage page;
    const std::string missing = page.dir + "/missing.txt";
    EXPECT_EQ(page.text("typeof file.read('" + missing + "', 'string')"), "undefined");
    EXPECT_FALSE(page.run("file.exists('" + missing + "')").toBoolean());
    for (const char* type : {"image", "binary", "JSON"}) {
        SCOPED_TRACE(type);
        page.run(std::string("file.write('") + missing + "', 'x', '" + type + "')");
        EXPECT_FALSE(page.run("file.exists('" + missing + "')").toBoolean());
    }
    test::writeFile(page.dir + "/bad.txt", std::string("\xff\xfe", 2));
    EXPECT_EQ(page.text("typeof file.read('" + page.dir + "/bad.txt', 'string')"), "undefined");
    test::writeFile(page.dir + "/img.png", "data");
    EXPECT_EQ(page.text("typeof file.read('" + page.dir + "/img.png', 'image')"), "undefined");
    // A string is no object: a "json" write writes nothing.
    page.run("file.write('" + missing + "', 'text', 'json')");
    EXPECT_FALSE(page.run("file.exists('" + missing + "')").toBoolean());
}

TEST(File, ContentKeepsNulWhileAPathWithNulIsRefused) {
    FilePage page;
    const std::string path = page.dir + "/a";
    page.run("file.write('" + path + "', 'x\\u0000y\\ud800z', 'string')");
    EXPECT_EQ(test::readFile(path), std::string("x\0y\xEF\xBF\xBDz", 7));
    EXPECT_EQ(page.text("file.read('" + path + "', 'string') === 'x\\u0000y\\ufffdz'"), "true");
    // "a\0b" is not the file "a": nothing is read, found or replaced.
    const std::string cut = path + "\\u0000b";
    page.run("file.write('" + cut + "', 'other', 'string'); file.write('" + cut + "', {k: 1}, 'json')");
    EXPECT_EQ(test::readFile(path), std::string("x\0y\xEF\xBF\xBDz", 7));
    EXPECT_EQ(page.text("typeof file.read('" + cut + "', 'string')"), "undefined");
    EXPECT_FALSE(page.run("file.exists('" + cut + "')").toBoolean());
}

TEST(File, JsonWritesOfDatesOrNumbersJsonCannotHoldWriteNothing) {
    FilePage page;
    test::SystemLogRecorder log;
    const std::string path = page.dir + "/d.json";
    for (const char* data : {"{when: new Date(0)}", "{n: NaN}", "{list: [1, Infinity]}", "[new Date(1)]"}) {
        SCOPED_TRACE(data);
        page.run("file.write('" + path + "', " + data + ", 'json')");
        EXPECT_FALSE(page.run("file.exists('" + path + "')").toBoolean());
    }
    EXPECT_EQ(log.matching("NSDictionary JSONString error: ").size(), 4u);
}

TEST(File, AFileLongerThanAScriptStringReadsAsUndefined) {
    FilePage page;
    const std::string path = page.dir + "/huge.txt";
    // Sparse: 2 GiB of NULs that take no room on the disk.
    test::writeFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(script::Value::kMaxTextBytes) + 1), 0);
    for (const char* type : {"string", "json"})
        EXPECT_EQ(page.text("typeof file.read('" + path + "', '" + type + "')"), "undefined") << type;
}
