/*
 * Tests the script-facing file object. Each test builds a FilePage, runs script source against its
 * `file` binding, and checks the result both through script reads and directly on disk. Writes
 * take the types 'string' and 'json'. Other types, bad paths and data that JSON cannot hold leave
 * the file system untouched. Failed reads give undefined rather than throwing, since any script
 * exception fails the test inside ScriptPage::run.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "PageTestSupport.h"
#include "TestEnvironment.h"
#include "quillon/script/Class.h"
#include "shell/page/File.h"

#include <unistd.h>

using namespace quillon;

namespace {
// Every test gets its own temporary home, so paths built from `dir` never collide between tests.
struct FilePage : test::ScriptPage {
    test::TempEnvironment env;
    std::string dir = env.home().string();
    // The File object is made for the page's controller and exposed to scripts as the global
    // `file`.
    FilePage() { context.set("file", std::make_shared<File>(controller)); }
};
}  // namespace

TEST(File, JsonRoundTripsThroughIndentedText) {
    FilePage page;
    page.run("file.write('" + page.dir + "/a.json', {name: 'Ünï', list: [1, 'two', null], nested: {ok: true}}, 'json')");
    // Keys come back sorted (list, name, nested) whatever order the literal gave, and the
    // non-ASCII name survives the round trip.
    EXPECT_EQ(page.text("JSON.stringify(file.read('" + page.dir + "/a.json', 'json'))"),
              "{\"list\":[1,\"two\",null],\"name\":\"Ünï\",\"nested\":{\"ok\":true}}");
    // Checks that the file is indented: a newline followed by two spaces and a quoted key.
    EXPECT_NE(test::readFile(page.dir + "/a.json").find("\n  \""), std::string::npos);
    // An array is written as an object keyed by its indices.
    page.run("file.write('" + page.dir + "/b.json', ['x', 'y'], 'json')");
    EXPECT_EQ(page.text("JSON.stringify(file.read('" + page.dir + "/b.json', 'json'))"), "{\"0\":\"x\",\"1\":\"y\"}");
}

TEST(File, TextWritesReplaceTheFileAndReadsGiveItBack) {
    FilePage page;
    const std::string path = page.dir + "/t.txt";
    // The second, shorter write must replace the whole file; a leftover tail of the first text
    // would make the content longer than "42". The number 42 is written as its text.
    page.run("file.write('" + path + "', 'first version, longer', 'string'); file.write('" + path + "', 42, 'string')");
    EXPECT_EQ(test::readFile(path), "42");
    EXPECT_EQ(page.text("file.read('" + path + "', 'string')"), "42");
    EXPECT_TRUE(page.run("file.exists('" + path + "')").toBoolean());
    // exists is true for a directory as well as for a file.
    EXPECT_TRUE(page.run("file.exists('" + page.dir + "')").toBoolean());
    // JSON whose top level is no array or object reads as undefined.
    EXPECT_EQ(page.text("typeof file.read('" + path + "', 'json')"), "undefined");
}

TEST(File, RefusedTypesMissingFilesAndBadTextGiveUndefinedAndWriteNothing) {
    FilePage page;
    const std::string missing = page.dir + "/missing.txt";
    EXPECT_EQ(page.text("typeof file.read('" + missing + "', 'string')"), "undefined");
    EXPECT_FALSE(page.run("file.exists('" + missing + "')").toBoolean());
    // Types are matched exactly, so 'JSON' in capitals is refused just like 'image' and 'binary'.
    for (const char* type : {"image", "binary", "JSON"}) {
        SCOPED_TRACE(type);
        page.run(std::string("file.write('") + missing + "', 'x', '" + type + "')");
        EXPECT_FALSE(page.run("file.exists('" + missing + "')").toBoolean());
    }
    // Bytes that are not valid text make the string read fail as a whole.
    test::writeFile(page.dir + "/bad.txt", std::string("\xff\xfe", 2));
    EXPECT_EQ(page.text("typeof file.read('" + page.dir + "/bad.txt', 'string')"), "undefined");
    test::writeFile(page.dir + "/img.png", "data");
    EXPECT_EQ(page.text("typeof file.read('" + page.dir + "/img.png', 'image')"), "undefined");
    // A string is no object: a "json" write writes nothing.
    page.run("file.write('" + missing + "', 'text', 'json')");
    EXPECT_FALSE(page.run("file.exists('" + missing + "')").toBoolean());
}

TEST(File, WritesKeepTheModeGoThroughLinksAndTakeTheLongestNames) {
    namespace fs = std::filesystem;
    FilePage page;
    const fs::path dir = page.dir;
    // Only the permission bits are compared, so file type bits in the status do not matter.
    auto modeOf = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    const auto entries = [&] { return std::distance(fs::directory_iterator(dir), {}); };
    // Counted before any write so the final check can prove that no temporary file is left in the
    // folder.
    const auto before = entries();

    // A private file stays private.
    test::writeFile(dir / "private.txt", "old");
    fs::permissions(dir / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
    page.run("file.write('" + page.dir + "/private.txt', 'new', 'string')");
    EXPECT_EQ(test::readFile(dir / "private.txt"), "new");
    EXPECT_EQ(modeOf(dir / "private.txt"), fs::perms::owner_read | fs::perms::owner_write);

    // A link keeps pointing at its target, which gets the data in its own folder.
    fs::create_directories(dir / "elsewhere");
    test::writeFile(dir / "elsewhere/target.json", "{}");
    // The link target is relative, so it resolves from the link's own folder.
    fs::create_symlink("elsewhere/target.json", dir / "link.json");
    page.run("file.write('" + page.dir + "/link.json', {a: 1}, 'json')");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(page.text("JSON.stringify(file.read('" + page.dir + "/elsewhere/target.json', 'json'))"), "{\"a\":1}");
    // The folder holds only target.json, so nothing staged beside the target during the write is
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), {}), 1);

    // The file system's longest names.
    for (std::size_t length : {249, 255}) {
        const std::string name(length, 'n');
        page.run("file.write('" + page.dir + "/" + name + "', 'long', 'string')");
        EXPECT_EQ(page.text("file.read('" + page.dir + "/" + name + "', 'string')"), "long") << length;
    }
    // The five new entries are private.txt, elsewhere, link.json and the two long names.
    EXPECT_EQ(entries(), before + 5);  // no temporary files left
}

TEST(File, ReadingWhatIsNoRegularFileGivesUndefinedAtOnce) {
    FilePage page;
    const std::string fifo = page.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Should the read wait for a writer, one comes after a while.
    std::thread writer([&] {
        // The writer waits three seconds, longer than the two seconds the read may take. A read
        // that blocks on the FIFO therefore shows up as a failed time check, not a hang.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // O_NONBLOCK makes this open fail at once when no reader holds the FIFO, so the thread
        // never blocks itself; a read stuck waiting for a writer gets released by it.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(page.text("typeof file.read('" + fifo + "', 'string')"), "undefined");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A directory is not a regular file either.
    EXPECT_EQ(page.text("typeof file.read('" + page.dir + "', 'string')"), "undefined");
    // join waits out the writer's three seconds even when the reads returned at once.
    writer.join();
}

TEST(File, ContentKeepsNulWhileAPathWithNulIsRefused) {
    FilePage page;
    const std::string path = page.dir + "/a";
    // The C++ text holds JS escapes, so the script string gets a real NUL and a lone surrogate.
    page.run("file.write('" + path + "', 'x\\u0000y\\ud800z', 'string')");
    EXPECT_EQ(test::readFile(path), std::string("x\0y\xEF\xBF\xBDz", 7));
    EXPECT_EQ(page.text("file.read('" + path + "', 'string') === 'x\\u0000y\\ufffdz'"), "true");
    // "a\0b" is not the file "a": nothing is read, found or replaced.
    const std::string cut = path + "\\u0000b";
    page.run("file.write('" + cut + "', 'other', 'string'); file.write('" + cut + "', {k: 1}, 'json')");
    // File a is unchanged by both writes through the path with a NUL.
    EXPECT_EQ(test::readFile(path), std::string("x\0y\xEF\xBF\xBDz", 7));
    EXPECT_EQ(page.text("typeof file.read('" + cut + "', 'string')"), "undefined");
    EXPECT_FALSE(page.run("file.exists('" + cut + "')").toBoolean());
}

TEST(File, JsonWritesOfDatesOrNumbersJsonCannotHoldWriteNothing) {
    FilePage page;
    test::SystemLogRecorder log;
    const std::string path = page.dir + "/d.json";
    // A Date, NaN and Infinity, whether in an object or inside an array, each make the JSON write
    // fail.
    for (const char* data : {"{when: new Date(0)}", "{n: NaN}", "{list: [1, Infinity]}", "[new Date(1)]"}) {
        SCOPED_TRACE(data);
        page.run("file.write('" + path + "', " + data + ", 'json')");
        EXPECT_FALSE(page.run("file.exists('" + path + "')").toBoolean());
    }
    // One logged error per refused write, four in all.
    EXPECT_EQ(log.matching("NSDictionary JSONString error: ").size(), 4u);
}

TEST(File, AFileLongerThanAScriptStringReadsAsUndefined) {
    FilePage page;
    const std::string path = page.dir + "/huge.txt";
    // Sparse: 2 GiB of NULs that take no room on the disk.
    test::writeFile(path, "");
    // truncate extends the empty file to one byte more than kMaxTextBytes without writing any
    // data.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(script::Value::kMaxTextBytes) + 1), 0);
    for (const char* type : {"string", "json"})
        EXPECT_EQ(page.text("typeof file.read('" + path + "', '" + type + "')"), "undefined") << type;
}
