#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/core/SystemLog.h"

namespace quillon::test {

// A temporary HOME with its XDG folders; every variable is put back when it goes.
class TempEnvironment {
public:
    TempEnvironment();
    ~TempEnvironment();
    TempEnvironment(const TempEnvironment&) = delete;
    TempEnvironment& operator=(const TempEnvironment&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path dataHome() const { return root_ / "home/.local/share"; }
    std::filesystem::path configHome() const { return root_ / "home/.config"; }
    std::filesystem::path stateHome() const { return root_ / "home/.local/state"; }
    std::filesystem::path cacheHome() const { return root_ / "home/.cache"; }

    // Sets a variable for the lifetime of this environment (unset with nullopt).
    void setVariable(const std::string& name, std::optional<std::string> value);

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// A bundle folder under a temporary root: Info.json with the test's values,
// Resources/ with the fixture files the test copies in. It becomes the main
// bundle while it lives.
class TestBundle {
public:
    explicit TestBundle(const std::filesystem::path& parent, nlohmann::json info = defaultInfo());
    ~TestBundle();

    static nlohmann::json defaultInfo();

    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path resources() const { return root_ / "Resources"; }
    // Copies tests/fixtures/<fixture> to Resources/<name> (executable bits kept).
    std::filesystem::path addResource(const std::string& fixture, const std::string& name = {});
    // Rewrites Info.json and makes the bundle main again.
    void setInfo(const std::string& key, nlohmann::json value);

private:
    void write();
    std::filesystem::path root_;
    nlohmann::json info_;
};

// Collects the lines written to the system log while it lives.
class SystemLogRecorder {
public:
    SystemLogRecorder();
    ~SystemLogRecorder();
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;
    // Lines that start with the prefix.
    std::vector<std::string> matching(const std::string& prefix) const;
    // Lines of one type (the level they were logged at).
    std::vector<std::string> linesOfType(SystemLog::Type type) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<SystemLog::Type, std::string>> lines_;
};

std::filesystem::path fixture(const std::string& name);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content, bool executable = false);
// Calls recorded by a fixture in "<its path>.calls": one argument a line, each
// call ended by a line "--".
std::vector<std::vector<std::string>> recordedCalls(const std::filesystem::path& script);

// The permission bits of a file or folder (-1 when it is not there).
int fileMode(const std::filesystem::path& path);

// The descriptor numbers, in the process, of the connections that it
// accepted on the Unix socket at the address, as the system lists them.
std::vector<int> acceptedConnections(int pid, const std::string& address);

// A lenient file-creation mask while it lives, so that a file made without
// an explicit private mode shows it.
class LenientUmask {
public:
    LenientUmask();
    ~LenientUmask();

private:
    unsigned previous_;
};

// The file and line that called a function taking it as its last, defaulted
// argument (std::source_location is not there for every compiler we build with).
struct CallSite {
    CallSite(const char* at = __builtin_FILE(), int number = __builtin_LINE()) : file(at), line(number) {}
    const char* file;
    int line;
};

// A wait going on in this process, noted while it lasts: a test that runs
// out of time says which waits it was in (tests/e2e/HangWatch.h), and which
// of the waits that ended took longest.
class WaitNote {
public:
    explicit WaitNote(std::string what, CallSite where = {});
    ~WaitNote();
    WaitNote(const WaitNote&) = delete;
    WaitNote& operator=(const WaitNote&) = delete;

    // The waits going on now, then the longest ones that ended since
    // forget(): one a line, where, what and for how long.
    static std::string report();
    // A new test begins: the ended waits are forgotten.
    static void forget();

private:
    std::string what_;
    std::string where_;
    std::chrono::steady_clock::time_point start_;
};

// Polls the condition until it holds or the deadline passes (a wait, not a timing target).
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000, CallSite where = {});
// The same, running this thread's default main loop meanwhile, where
// callbacks, D-Bus replies and GTK's work land.
bool spinUntil(const std::function<bool()>& condition, int timeoutMs = 10000, CallSite where = {});
// Runs the main loop for a while, for things that must not happen.
void spinFor(int milliseconds);

}  // namespace quillon::test
