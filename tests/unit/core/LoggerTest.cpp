// Logger end to end: levels, sinks, the facility's thread, exit.
#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>

#include "RollingFileSink.h"
#include "TestEnvironment.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/LogFacility.h"
#include "quillon/core/Logger.h"

using namespace quillon;
using namespace quillon::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process's own environment, handed to posix_spawn so the child sees every variable this test
// set.
extern char** environ;

namespace {

// Lists the folder's entries sorted by path; a missing or unreadable folder yields an empty list,
// since the error_code overloads end the loop instead of throwing.
std::vector<fs::path> logFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// The file's lines without their time stamps; the stamps must be well formed.
std::string withoutStamps(const std::string& text) {
    // Matches a stamp at the start of the text or right after a line feed: four-digit year,
    // two-digit date and time fields, three-digit milliseconds, then two spaces. The replacement
    // keeps the captured line feed, so "<stamp>  late\n" becomes "late\n"; a malformed stamp stays
    // in and the comparison fails.
    static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}  )");
    return std::regex_replace(text, stamp, "$1");
}

class LoggerTest : public ::testing::Test {
protected:
    // The facility is shared by all tests: flushing first lets this test's pending lines reach its
    // own sinks, and emptying the sink list keeps them from the next test's lines.
    void TearDown() override {
        Logger::flush();
        LogFacility::shared().replaceSinks({});
    }
    // Expects exactly one file in the log folder; with none it records the failure and returns an
    // empty string, so the caller's comparison fails instead.
    std::string onlyLogFile() {
        auto files = logFiles(Logger::logDirectoryPath());
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : readFile(files.front());
    }

    TempEnvironment env;
    TestBundle bundle{env.root()};
    SystemLogRecorder systemLog;
};

// Keeps a copy of every record. The delay is slept before the lock is taken, so a slow sink is
// imitated without blocking taken(); the mutex is needed because write runs on the facility's
// thread while the test reads.
struct RecordingSink : LogSink {
    void write(const LogRecord& record) override {
        if (delay.count()) std::this_thread::sleep_for(delay);
        std::lock_guard lock(mutex);
        records.push_back(record);
    }
    std::vector<LogRecord> taken() {
        std::lock_guard lock(mutex);
        return records;
    }
    std::chrono::milliseconds delay{0};
    std::mutex mutex;
    std::vector<LogRecord> records;
};

}  // namespace

TEST_F(LoggerTest, LinesBeforeSetupReachNoSink) {
    Logger::info("early");
    Logger::error("early error");  // returns: there is no sink to wait for
    Logger::setupLogger();
    Logger::info("late");
    Logger::flush();
    EXPECT_EQ(systemLog.lines(), std::vector<std::string>{"late"});
    EXPECT_EQ(withoutStamps(onlyLogFile()), "late\n");
}

// error returns only once every earlier line is in the file, so the file is read without a flush
// and must hold all 2001 lines in order.
TEST_F(LoggerTest, ErrorReturnsAfterEveryEarlierLineIsInTheFile) {
    Logger::setupLogger();
    for (int i = 0; i < 2000; ++i) Logger::info("line %d", i);
    Logger::error("last");
    const std::string text = withoutStamps(onlyLogFile());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001);
    EXPECT_TRUE(text.starts_with("line 0\nline 1\n"));
    EXPECT_TRUE(text.ends_with("line 1999\nlast\n"));
}

TEST_F(LoggerTest, LineFormat) {
    env.setVariable("TZ", "Asia/Kathmandu");  // the stamps stay UTC
    tzset();
    Logger::setupLogger();
    // An empty message writes nothing, so the folder stays empty rather than holding an empty
    // file.
    Logger::info("");  // nothing, not even a file
    Logger::flush();
    EXPECT_TRUE(logFiles(Logger::logDirectoryPath()).empty());

    const auto before = std::chrono::system_clock::now();
    Logger::info("plain");
    Logger::warning("ends with a line feed\n");
    Logger::debug("");
    // The continuation is indented by 25 spaces: the 23 characters of a stamp plus the two spaces
    // after it.
    Logger::verbose("two\nlines");  // the second one indented
    Logger::info("%d files", 3);
    Logger::info("%@ and %s, 100%%", "größe ✓", "c");
    Logger::error("");
    Logger::flush();
    // In the expected text the warning's trailing line feed is not doubled, the empty debug and
    // error calls leave no line, %@ is filled like %s and %% gives one percent sign.
    const std::string text = onlyLogFile();
    EXPECT_EQ(withoutStamps(text),
              "plain\nends with a line feed\ntwo\n                         lines\n3 files\ngröße ✓ and c, 100%\n");

    const std::time_t t = std::chrono::system_clock::to_time_t(before);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char hour[32];
    std::strftime(hour, sizeof hour, "%Y/%m/%d %H:", &utc);
    EXPECT_TRUE(text.starts_with(hour)) << text.substr(0, 30);
}

// Each message hides a well-formed stamp after a line break of another kind. Since every
// continuation is indented, only the four lines the logger began start with a stamp, each forged
// text appears indented by 25 spaces, and no carriage return survives.
TEST_F(LoggerTest, NoMessageCanForgeALineOfItsOwn) {
    Logger::setupLogger();
    const std::string forged = "2026/01/02 03:04:05:678  forged";
    for (const std::string breakText : {"\n", "\r\n", "\r", "\n\n"})
        Logger::info("x" + breakText + forged + "\n");
    Logger::flush();
    const std::string text = onlyLogFile();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Every line that begins with a stamp is one that the logger began.
    static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}  .*)");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return std::regex_match(l, stamp); }), 4);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(25, ' ') + forged), 4) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// A NUL inside a message (a page's console text) would end the system log's
// line there: both sinks keep the whole text, the NUL written as \0.
TEST_F(LoggerTest, ANulInAMessageIsKeptEscapedInBothSinks) {
    Logger::setupLogger();
    // The length argument keeps the NUL inside the message; a plain C string would end at it.
    Logger::info(std::string("a\0b", 3));
    Logger::flush();
    EXPECT_EQ(withoutStamps(onlyLogFile()), "a\\0b\n");
    EXPECT_EQ(systemLog.matching("a"), std::vector<std::string>{"a\\0b"});
}

TEST_F(LoggerTest, TheLogFolderAndItsFilesAreTheUsersAlone) {
    LenientUmask umask;
    const fs::path folder = Logger::logDirectoryPath();
    Logger::setupLogger();
    Logger::error("private");
    EXPECT_EQ(fileMode(folder), 0700);
    ASSERT_EQ(logFiles(folder).size(), 1u);
    EXPECT_EQ(fileMode(logFiles(folder).front()), 0600);

    // A folder left open by an earlier run is closed at the next start.
    Logger::flush();
    // With no sinks left, loosening the folder to 0755 stands for one left open earlier; the next
    // setupLogger must tighten it back to 0700.
    LogFacility::shared().replaceSinks({});
    fs::permissions(folder, fs::perms(0755));
    Logger::setupLogger();
    EXPECT_EQ(fileMode(folder), 0700);
}

TEST_F(LoggerTest, SystemLogTypesByLevel) {
    std::vector<std::pair<SystemLog::Type, std::string>> lines;
    std::mutex mutex;
    // The lambda runs on the facility's thread, hence the mutex; it captures locals by reference,
    // so the sink is reset before they go out of scope.
    SystemLog::setSink([&](SystemLog::Type type, std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(type, std::string(line));
    });
    Logger::setupLogger();
    Logger::verbose("v");
    Logger::debug("d");
    Logger::info("i");
    Logger::warning("w");
    Logger::error("e\n");
    Logger::flush();
    SystemLog::setSink({});
    using T = SystemLog::Type;
    // verbose and debug both map to Debug, info to Info, warning to Default and error to Error;
    // the system log keeps the trailing line feed as given.
    EXPECT_EQ(lines, (std::vector<std::pair<T, std::string>>{
                         {T::Debug, "v"}, {T::Debug, "d"}, {T::Info, "i"}, {T::Default, "w"}, {T::Error, "e\n"}}));
}

// Each setupLogger adds its own sinks, so a second call means two files and two system-log lines
// for one message; error waits for all of them, so no flush is needed.
TEST_F(LoggerTest, SecondSetupWritesEveryLineTwice) {
    Logger::setupLogger();
    Logger::setupLogger();
    Logger::error("twice");
    EXPECT_EQ(systemLog.count("twice"), 2u);
    auto files = logFiles(Logger::logDirectoryPath());
    ASSERT_EQ(files.size(), 2u);
    for (auto& file : files) EXPECT_EQ(withoutStamps(readFile(file)), "twice\n");
}

TEST_F(LoggerTest, LogDirectoryIsCreatedWithItsParents) {
    // Points the state home at folders that do not exist yet: logDirectoryPath must create the
    // whole chain, and a second call returns the same path.
    env.setVariable("XDG_STATE_HOME", (env.root() / "deep/state").string());
    const std::string expected = (env.root() / "deep/state/app.quillon.Test/logs").string();
    EXPECT_EQ(Logger::logDirectoryPath(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(Logger::logDirectoryPath(), expected);
}

TEST_F(LoggerTest, UncreatableLogDirectoryLeavesTheSystemLog) {
    // A regular file stands where a parent folder must go, so the logs folder can't be created;
    // the path is still reported and the system log alone still gets the line.
    writeFile(env.root() / "blocker", "a file where a folder should be");
    env.setVariable("XDG_STATE_HOME", (env.root() / "blocker/state").string());
    const std::string expected = (env.root() / "blocker/state/app.quillon.Test/logs").string();
    EXPECT_EQ(Logger::logDirectoryPath(), expected);
    Logger::setupLogger();
    Logger::error("still logged");
    EXPECT_EQ(systemLog.lines(), std::vector<std::string>{"still logged"});
    EXPECT_FALSE(fs::exists(expected));
}

// Four threads each log 500 numbered lines and then an error. Each thread's lines must keep their
// own order, and its done line must follow its last numbered one, since error returns only after
// that thread's earlier lines are written.
TEST_F(LoggerTest, ThreadsKeepTheirOrderAndErrorWaitsForEachOwnLine) {
    Logger::setupLogger();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) Logger::info("t%d %d", t, i);
            Logger::error("t%d done", t);
        });
    for (auto& thread : threads) thread.join();
    const std::string text = withoutStamps(onlyLogFile());
    for (int t = 0; t < 4; ++t) {
        const std::string prefix = "t" + std::to_string(t) + " ";
        std::size_t last = 0;
        for (int i = 0; i < 500; ++i) {
            const auto at = text.find(prefix + std::to_string(i) + "\n");
            ASSERT_NE(at, std::string::npos);
            EXPECT_GE(at, last);
            last = at;
        }
        EXPECT_GT(text.find(prefix + "done\n"), last);
    }
}

// A facility of its own, apart from the shared one. The synchronous record waits for both sinks,
// including the slow sink's 30 ms, so both records are already there, in the order logged.
TEST(LogFacility, SynchronousRecordsWaitForEverySinkAndSinksCanBeReplaced) {
    LogFacility facility;
    auto slow = std::make_shared<RecordingSink>();
    slow->delay = 30ms;
    auto fast = std::make_shared<RecordingSink>();
    facility.addSink(slow);
    facility.addSink(fast);

    LogRecord record;
    record.message = "async";
    facility.log(record, false);
    record.message = "sync";
    facility.log(record, true);
    ASSERT_EQ(slow->taken().size(), 2u);
    EXPECT_EQ(slow->taken()[1].message, "sync");
    EXPECT_EQ(fast->taken().size(), 2u);

    // The seam of a process that forwards its lines: other sinks in place of these.
    auto forward = std::make_shared<RecordingSink>();
    facility.replaceSinks({forward});
    record.message = "forwarded";
    facility.log(record, true);
    EXPECT_EQ(forward->taken().size(), 1u);
    EXPECT_EQ(fast->taken().size(), 2u);

    // After shutdown, lines are written on the caller's thread.
    facility.shutdown();
    // With the thread shut down, even an asynchronous record is written before log returns, so the
    // count is checked at once.
    facility.log(record, false);
    EXPECT_EQ(forward->taken().size(), 2u);
}

TEST(LogFacility, TimerOfASinkFiresOnTheFacilityThread) {
    TempEnvironment env;
    const fs::path folder = env.root() / "logs";
    fs::create_directories(folder);
    auto manager = std::make_shared<LogFileManager>(folder, "timer");
    RollingSettings settings;
    settings.rollingPeriod = 1200ms;  // due one second early, so after about 0.2 s
    // The first file gets the archive-marks attribute when the sink's timer fires; waiting for it
    // shows the timer ran on the facility's thread with no other call into the sink, and the next
    // record then goes to a second file.
    auto sink = std::make_shared<RollingFileSink>(manager, settings);
    LogFacility facility;
    facility.addSink(sink);
    LogRecord record;
    record.message = "first";
    record.timestamp = std::chrono::system_clock::now();
    facility.log(record, true);
    const auto first = logFiles(folder).at(0);
    EXPECT_TRUE(waitUntil([&] {
        char value;
        return getxattr(first.c_str(), XattrArchiveMarks::attributeName, &value, 1) >= 0;
    }));
    record.message = "second";
    facility.log(record, true);
    EXPECT_EQ(logFiles(folder).size(), 2u);
}

// Run again as a child process that logs and exits without flushing.
TEST(LoggerExit, PendingLinesReachTheFileAndTheProcessExitsCleanly) {
    // In the child, the variable carries the bundle path, the system log is silenced, and 5000
    // lines are logged without a flush before std::exit, whose exit-time cleanup must still write
    // them all.
    if (const char* bundlePath = std::getenv("QUILLON_LOGGER_EXIT_CHILD")) {
        Bundle::setMain(bundlePath);
        SystemLog::setSink([](SystemLog::Type, std::string_view) {});
        Logger::setupLogger();
        for (int i = 0; i < 5000; ++i) Logger::info("pending %d", i);
        std::exit(0);
    }
    TempEnvironment env;
    TestBundle bundle(env.root());
    env.setVariable("QUILLON_LOGGER_EXIT_CHILD", bundle.path().string());
    const std::string filter = "--gtest_filter=LoggerExit.PendingLinesReachTheFileAndTheProcessExitsCleanly";
    // Re-runs this test binary with a filter selecting only this test, so the child takes the
    // branch above.
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto files = logFiles(env.stateHome() / "app.quillon.Test/logs");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = withoutStamps(readFile(files.front()));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5000);
    EXPECT_TRUE(text.ends_with("pending 4999\n"));
}
