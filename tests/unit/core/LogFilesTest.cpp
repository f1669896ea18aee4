// The rolling-file sink and its file manager: naming, starts, rolling, retention.
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "LogFileManager.h"
#include "LogTime.h"
#include "RollingFileSink.h"
#include "TestEnvironment.h"

using namespace quillon;
using namespace quillon::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Only well-formed stamps may be passed, because the parsed optional is dereferenced without a
// check.
system_clock::time_point at(const char* stamp) { return *logtime::parseFileNameStamp(stamp); }

// A file system without user extended attributes.
class UnsupportedMarks : public ArchiveMarks {
public:
    // Every mark attempt fails with ENOTSUP, and every state query reports the file as unmarked
    // with the same error, as on a file system without user xattrs.
    int mark(const fs::path&) override { return ENOTSUP; }
    State state(const fs::path&) const override { return {false, ENOTSUP}; }
};

// True when the attribute exists and its value fits in one byte; a longer value makes getxattr
// fail with ERANGE and reads as no mark.
bool hasArchiveMark(const fs::path& file) {
    char value;
    return getxattr(file.c_str(), XattrArchiveMarks::attributeName, &value, 1) >= 0;
}

// The timestamp defaults to now, and the flag is 4 on every record built here.
LogRecord line(std::string message, system_clock::time_point time = system_clock::now()) {
    LogRecord record;
    record.message = std::move(message);
    record.flag = 4;
    record.timestamp = time;
    return record;
}

// The parameter is true when archive marks are unsupported, so each test runs once with xattr
// marks and once with failing ones.
class LogFiles : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { fs::create_directories(folder); }

    // A clock that always returns the given time, so that file-name stamps are predictable.
    std::shared_ptr<LogFileManager> manager(system_clock::time_point fixedTime) {
        return manager([fixedTime] { return fixedTime; });
    }
    // Every manager made here shares the same folder and identifier with default limits, so
    // successive calls act like successive program runs.
    std::shared_ptr<LogFileManager> manager(LogFileManager::Clock clock = system_clock::now) {
        std::shared_ptr<ArchiveMarks> marks;
        if (marksSupported()) marks = std::make_shared<XattrArchiveMarks>();
        else marks = std::make_shared<UnsupportedMarks>();
        return std::make_shared<LogFileManager>(folder, "app.quillon.Test", LogFileLimits{}, marks, clock);
    }

    // One run of the program that logs one line; returns the file it wrote.
    fs::path start(system_clock::time_point time) {
        // The sink lives only for this call, so each call stands for a separate run.
        RollingFileSink sink(manager(time));
        sink.write(line("started", time));
        return sink.currentPath();
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Sorted, because directory iteration order is unspecified.
        for (auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Inverted, because the parameter being true means marks are unsupported.
    bool marksSupported() const { return !GetParam(); }

    TempEnvironment env;
    fs::path folder = env.root() / "logs";
};

INSTANTIATE_TEST_SUITE_P(Marks, LogFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutXattrs" : "WithXattrs"; });

}  // namespace

// Adding 1 ms to 12:345 gives 12:346, and adding 700 ms carries into the seconds to give 13:045.
// The bad stamps lack milliseconds, hold a letter, use slashes, or name month 13.
TEST(LogTime, StampsAreUtcWithFixedDigits) {
    const auto time = at("2021-07-05--09-30-12-345");
    EXPECT_EQ(logtime::fileNameStamp(time), "2021-07-05--09-30-12-345");
    EXPECT_EQ(time.time_since_epoch(), 1625477412345ms);
    std::string out;
    logtime::LineStamp stamp;
    stamp.append(out, time);
    stamp.append(out, time + 1ms);
    stamp.append(out, time + 700ms);
    EXPECT_EQ(out, "2021/07/05 09:30:12:3452021/07/05 09:30:12:3462021/07/05 09:30:13:045");
    for (auto bad : {"2021-07-05--09-30-12", "2021-07-05--09-30-12-34x", "2021/07/05--09-30-12-345",
                     "2021-13-05--09-30-12-345"})
        EXPECT_FALSE(logtime::parseFileNameStamp(bad)) << bad;
}

// Emptying CFBundleIdentifier makes the manager fall back to the process name.
TEST(LogFileManager, IdentifierIsTheBundleIdentifierElseTheProcessName) {
    TempEnvironment env;
    TestBundle bundle(env.root());
    EXPECT_EQ(LogFileManager::defaultIdentifier(), "app.quillon.Test");
    bundle.setInfo("CFBundleIdentifier", "");
    EXPECT_EQ(LogFileManager::defaultIdentifier(), "quillon-core-tests");
}

// A blank sorts before a dot, so "345 2.log" comes before "345.log" in the name listing even
// though it is newer.
TEST_P(LogFiles, StartsInTheSameMillisecondGetNumberedNames) {
    const auto time = at("2021-07-05--09-30-12-345");
    const auto first = start(time);
    const auto second = start(time);
    const auto third = start(time);
    EXPECT_EQ(names(), (std::vector<std::string>{"app.quillon.Test 2021-07-05--09-30-12-345 2.log",
                                                 "app.quillon.Test 2021-07-05--09-30-12-345 3.log",
                                                 "app.quillon.Test 2021-07-05--09-30-12-345.log"}));
    EXPECT_EQ(first.filename(), "app.quillon.Test 2021-07-05--09-30-12-345.log");
    EXPECT_EQ(third.filename(), "app.quillon.Test 2021-07-05--09-30-12-345 3.log");
    // Each start archives the newest earlier file, which is then never written again.
    if (marksSupported()) {
        EXPECT_TRUE(hasArchiveMark(first));
        EXPECT_TRUE(hasArchiveMark(second));
        EXPECT_FALSE(hasArchiveMark(third));
    }
    EXPECT_EQ(readFile(first), "2021/07/05 09:30:12:345  started\n");
    // The numbered files sort as newer than the plain one.
    auto sorted = manager()->sortedLogFiles();
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].path, third);
    EXPECT_EQ(sorted[2].path, first);
}

// The starts are one minute apart, so name order equals age and the five survivors are files 1 to
// 5.
TEST_P(LogFiles, SixthStartDeletesTheOldestAndKeepsFive) {
    std::vector<fs::path> files;
    const auto base = at("2021-07-05--09-30-12-345");
    for (int i = 0; i < 6; ++i) files.push_back(start(base + std::chrono::minutes(i)));
    std::vector<std::string> expected;
    for (int i = 1; i < 6; ++i) expected.push_back(files[i].filename().string());
    EXPECT_EQ(names(), expected);
    EXPECT_FALSE(fs::exists(files[0]));
}

// The folder holds four old files plus the current one, which is five in all, so any deletion here
// comes from the size quota rather than the file count.
TEST_P(LogFiles, OverTheQuotaTheOldestGoFirstAndTheCurrentFileStays) {
    const auto old = at("2020-01-01--00-00-00-000");
    std::vector<fs::path> olds;
    for (int i = 0; i < 4; ++i) {
        olds.push_back(folder / ("app.quillon.Test " + logtime::fileNameStamp(old + std::chrono::hours(i)) + ".log"));
        writeFile(olds.back(), "");
        // Resizing produces a 7 MiB file without writing its bytes.
        fs::resize_file(olds.back(), 7 * 1024 * 1024);
    }
    // Neither of these matches the manager's identifier followed by the .log form, so retention
    // must ignore them.
    writeFile(folder / "notes.txt", "not a log file");
    writeFile(folder / "other.app 2020-01-01--00-00-00-000.log", "another program's");

    auto files = manager();
    RollingFileSink sink(files);
    sink.write(line("now"));
    const auto current = sink.currentPath();
    // 0 + 7 + 7 MiB fit in 20 MiB; the third file passes it.
    EXPECT_TRUE(fs::exists(current));
    EXPECT_TRUE(fs::exists(olds[3]));
    EXPECT_TRUE(fs::exists(olds[2]));
    EXPECT_FALSE(fs::exists(olds[1]));
    EXPECT_FALSE(fs::exists(olds[0]));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(folder / "other.app 2020-01-01--00-00-00-000.log"));

    // A current file over the quota by itself is still not deleted.
    fs::resize_file(current, 21 * 1024 * 1024);
    files->deleteOldLogFiles();
    EXPECT_TRUE(fs::exists(current));
    EXPECT_FALSE(fs::exists(olds[3]));
    EXPECT_FALSE(fs::exists(olds[2]));
    EXPECT_EQ(files->isArchived(current), false);
    EXPECT_EQ(files->marksSupported(), marksSupported());
}

// The unstamped file is created now while the stamped one is named 24 hours ago, so by creation
// date the unstamped file is newer and sorts first.
TEST_P(LogFiles, FilesWithoutStampSortByCreationDate) {
    writeFile(folder / "app.quillon.Test unstamped.log", "x");
    const auto time = system_clock::now() - 24h;
    const auto stamped = start(time);
    auto sorted = manager()->sortedLogFiles();
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].path.filename(), "app.quillon.Test unstamped.log");
    EXPECT_EQ(sorted[1].path, stamped);
}

// A line of size minus 26 characters makes the file exactly size bytes. 1,048,575 stays below 1
// MiB, while 1,048,576 reaches it and rolls on the next write.
TEST_P(LogFiles, RollsOnceTheFileReachesOneMebibyte) {
    // The stamp, two blanks and the line feed take 26 bytes.
    for (std::size_t size : {1'048'575u, 1'048'576u}) {
        SCOPED_TRACE(size);
        // Each size starts from an empty folder, so the file count reflects only this iteration.
        fs::remove_all(folder);
        fs::create_directories(folder);
        const auto base = at("2021-07-05--09-30-12-345");
        auto time = base;
        RollingFileSink sink(manager([&] { return time; }));
        sink.write(line(std::string(size - 26, 'a'), time));
        const auto first = sink.currentPath();
        EXPECT_EQ(fs::file_size(first), size);
        time += 1s;
        sink.write(line("next", time));
        const bool rolled = size >= 1'048'576;
        EXPECT_EQ(sink.currentPath() != first, rolled);
        EXPECT_EQ(names().size(), rolled ? 2u : 1u);
        if (rolled && marksSupported()) {
            EXPECT_TRUE(hasArchiveMark(first));
            EXPECT_FALSE(hasArchiveMark(sink.currentPath()));
        }
    }
}

// A file created at this time is due after a day of 86,400 s, so the first timer must fall between
// 86,399 s and 86,400 s from now.
TEST_P(LogFiles, TimerRollsAFileDueWithinTheNextSecond) {
    auto time = at("2021-07-05--09-30-12-345");
    const auto created = time;
    RollingFileSink sink(manager([&] { return time; }));
    // No file exists before the first write, so no timer is set.
    EXPECT_FALSE(sink.nextTimer());
    const auto before = std::chrono::steady_clock::now();
    sink.write(line("first", time));
    const auto first = sink.currentPath();
    ASSERT_TRUE(sink.nextTimer());
    EXPECT_GE(*sink.nextTimer() - before, 86'399s);
    EXPECT_LE(*sink.nextTimer() - before, 86'400s);

    // At 86,398.9 s, 1.1 s remain before the file is due, which is more than a second, so it is
    // not rolled.
    time = created + 86'398'900ms;
    sink.onTimer();
    sink.write(line("still first", time));
    EXPECT_EQ(sink.currentPath(), first);

    // At 86,399 s exactly one second remains, so the file is rolled and archived, and no timer is
    // set until a new file is written.
    time = created + 86'399s;
    sink.onTimer();
    EXPECT_FALSE(sink.nextTimer());
    if (marksSupported()) {
        EXPECT_TRUE(hasArchiveMark(first));
    }
    sink.write(line("second", time));
    EXPECT_NE(sink.currentPath(), first);
    EXPECT_EQ(names().size(), 2u);
}

// With the folder gone, the write cannot create a file, so the line is dropped and no path is set.
// Once the folder exists again, the next write creates a file that holds only the later line.
TEST_P(LogFiles, LinesAreLostOnlyWhileNoFileCanBeCreated) {
    fs::remove_all(folder);
    RollingFileSink sink(manager());
    sink.write(line("lost"));
    EXPECT_TRUE(sink.currentPath().empty());
    fs::create_directories(folder);
    sink.write(line("kept"));
    ASSERT_EQ(names().size(), 1u);
    EXPECT_NE(readFile(sink.currentPath()).find("  kept\n"), std::string::npos);
    EXPECT_EQ(readFile(sink.currentPath()).find("lost"), std::string::npos);
}
