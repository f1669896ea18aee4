/*
 * Implements the shared test helpers: a throwaway HOME whose XDG variables are put back
 * afterwards, a bundle folder made the main bundle, a recorder that takes over the system log
 * sink, file and /proc helpers, and the polling waits. Each wait registers a WaitNote in a
 * mutex-guarded registry of running waits and adds to a bounded list of ended ones, which report()
 * turns into text. TempEnvironment, TestBundle and SystemLogRecorder each change process-wide
 * state in their constructor and undo it in their destructor.
 */
#include "TestEnvironment.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <glib.h>

#include "quillon/core/Bundle.h"

namespace fs = std::filesystem;

namespace quillon::test {

TempEnvironment::TempEnvironment() {
    std::string tmpl = (fs::temp_directory_path() / "quillon-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (auto p : {home(), dataHome(), configHome(), stateHome(), cacheHome(), root_ / "runtime"})
        fs::create_directories(p);
    // Owner-only, as the XDG base directory rules require of XDG_RUNTIME_DIR.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    setVariable("HOME", home().string());
    setVariable("XDG_DATA_HOME", dataHome().string());
    setVariable("XDG_CONFIG_HOME", configHome().string());
    setVariable("XDG_STATE_HOME", stateHome().string());
    setVariable("XDG_CACHE_HOME", cacheHome().string());
    setVariable("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    setVariable("XDG_DOCUMENTS_DIR", (home() / "Documents").string());
}

TempEnvironment::~TempEnvironment() {
    for (auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
}

void TempEnvironment::setVariable(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name records its old value, so setting HOME twice still restores
    // the value from before this environment.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
}

TestBundle::TestBundle(const fs::path& parent, nlohmann::json info)
    : root_(parent / "Test.app"), info_(std::move(info)) {
    fs::create_directories(resources());
    fs::create_directories(root_ / "bin");
    write();
}

TestBundle::~TestBundle() { Bundle::setMain(fs::path{}); }

nlohmann::json TestBundle::defaultInfo() {
    return {
        {"CFBundleName", "QuillonTest"},
        {"CFBundleIdentifier", "app.quillon.Test"},
        {"CFBundleShortVersionString", "9.8.7"},
        {"QuillonSystemSupportDirectory", "/nonexistent/libexec"},
        {"QuillonAdministratorRunner", "/bin/false"},
        {"QuillonSupportPageURL", "http://127.0.0.1:9/support"},
        {"QuillonProbeReplyText", "quillon-probe-ok\n"},
        {"QuillonLoginItemHelperIdentifier", "app.quillon.Test.LaunchHelper"},
    };
}

fs::path TestBundle::addResource(const std::string& fixtureName, const std::string& name) {
    // With no name, the fixture's last component is used, e.g. "proxy/stateful_desktop_tool" lands
    // at Resources/stateful_desktop_tool.
    fs::path target = resources() / (name.empty() ? fs::path(fixtureName).filename().string() : name);
    fs::create_directories(target.parent_path());
    fs::copy(fixture(fixtureName), target,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    return target;
}

void TestBundle::setInfo(const std::string& key, nlohmann::json value) {
    info_[key] = std::move(value);
    write();
}

void TestBundle::write() {
    writeFile(root_ / "Info.json", info_.dump(2));
    Bundle::setMain(root_);
}

SystemLogRecorder::SystemLogRecorder() {
    // The sink may be called from any thread that logs, hence the lock; the destructor clears it
    // before the mutex and the lines are destroyed.
    SystemLog::setSink([this](SystemLog::Type type, std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(type, std::string(line));
    });
}

SystemLogRecorder::~SystemLogRecorder() { SystemLog::setSink({}); }

std::vector<std::string> SystemLogRecorder::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [type, line] : lines_) out.push_back(line);
    return out;
}

std::size_t SystemLogRecorder::count(const std::string& line) const {
    std::size_t n = 0;
    // Works on the copy that lines() returns, so the lock is not held while comparing.
    for (auto& l : lines()) n += (l == line);
    return n;
}

std::vector<std::string> SystemLogRecorder::matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

std::vector<std::string> SystemLogRecorder::linesOfType(SystemLog::Type wanted) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [type, line] : lines_)
        if (type == wanted) out.push_back(line);
    return out;
}

fs::path fixture(const std::string& name) { return fs::path(QUILLON_FIXTURES_DIR) / name; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int fileMode(const fs::path& path) {
    struct stat info {};
    // lstat reports a symbolic link itself, not its target.
    if (::lstat(path.c_str(), &info) != 0) return -1;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, e.g. a regular
    // file with mode 0644 gives 0644 (420).
    return static_cast<int>(info.st_mode & 07777);
}

std::vector<int> acceptedConnections(int pid, const std::string& address) {
    // Accepted sockets carry the listening socket's path and are connected (state 03).
    std::set<std::string> accepted;
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, path;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
        // Links under /proc/<pid>/fd name sockets as socket:[inode], so the inodes are stored in
        // that form for a direct lookup.
        if (path == address && state == "03") accepted.insert("socket:[" + inode + "]");
    }
    std::vector<int> descriptors;
    std::error_code error;
    // With the error_code overloads, a process that is gone gives an empty list, and a descriptor
    // closed meanwhile is skipped.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const auto target = fs::read_symlink(entry.path(), unreadable);
        if (!unreadable && accepted.count(target.string())) descriptors.push_back(std::stoi(entry.path().filename()));
    }
    return descriptors;
}

// 022 clears write for group and others only, so a file created 0666 shows as 0644.
LenientUmask::LenientUmask() : previous_(::umask(022)) {}

LenientUmask::~LenientUmask() { ::umask(static_cast<mode_t>(previous_)); }

void writeFile(const fs::path& path, const std::string& content, bool executable) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (executable)
        fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
}

std::vector<std::vector<std::string>> recordedCalls(const fs::path& script) {
    // Starts with one open call; each "--" opens the next, and the final pop drops the empty call
    // after the last "--", e.g. "a\nb\n--\nc\n--\n" gives [[a, b], [c]]. Lines after the last "--"
    // are dropped with it.
    std::vector<std::vector<std::string>> calls(1);
    std::string text = readFile(script.string() + ".calls"), line;
    for (char c : text) {
        if (c != '\n') { line += c; continue; }
        if (line == "--") calls.emplace_back();
        else calls.back().push_back(line);
        line.clear();
    }
    calls.pop_back();
    return calls;
}

namespace {
struct Ended {
    std::string line;
    std::chrono::steady_clock::duration took;
};
// Shared by every WaitNote across threads: going holds the live notes, each added by its
// constructor and removed by its destructor, and ended holds the finished waits.
std::mutex notesMutex;
std::vector<const WaitNote*> going;
std::vector<Ended> ended;

std::string seconds(std::chrono::steady_clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
    return text;
}
}  // namespace

WaitNote::WaitNote(std::string what, CallSite where)
    : what_(std::move(what)),
      where_(fs::path(where.file).filename().string() + ":" + std::to_string(where.line)),
      start_(std::chrono::steady_clock::now()) {
    std::lock_guard lock(notesMutex);
    going.push_back(this);
}

WaitNote::~WaitNote() {
    std::lock_guard lock(notesMutex);
    going.erase(std::find(going.begin(), going.end(), this));
    ended.push_back({where_ + ": " + what_, std::chrono::steady_clock::now() - start_});
    // Only the longest few are ever told.
    if (ended.size() > 64) {
        std::sort(ended.begin(), ended.end(), [](const Ended& a, const Ended& b) { return a.took > b.took; });
        ended.resize(8);
    }
}

std::string WaitNote::report() {
    std::lock_guard lock(notesMutex);
    const auto now = std::chrono::steady_clock::now();
    std::string text = going.empty() ? "  (no wait of the harness)\n" : "";
    for (const WaitNote* note : going)
        text += "  " + note->where_ + ": " + note->what_ + ", waiting for " + seconds(now - note->start_) + "\n";
    std::vector<Ended> longest = ended;
    std::sort(longest.begin(), longest.end(), [](const Ended& a, const Ended& b) { return a.took > b.took; });
    if (longest.size() > 8) longest.resize(8);
    if (!longest.empty()) text += "The longest waits that ended:\n";
    for (const Ended& wait : longest) text += "  " + wait.line + ", " + seconds(wait.took) + "\n";
    return text;
}

void WaitNote::forget() {
    std::lock_guard lock(notesMutex);
    ended.clear();
}

// Polls every 5 ms on the caller's thread without running any loop; the last check after the
// deadline still counts a condition that turned true late.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs, CallSite where) {
    const WaitNote note("a condition, for up to " + std::to_string(timeoutMs) + " ms", where);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

bool spinUntil(const std::function<bool()>& condition, int timeoutMs, CallSite where) {
    const WaitNote note("a condition on the main loop, for up to " + std::to_string(timeoutMs) + " ms", where);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // Checked only after the condition fails, so a condition that is already true succeeds
        // even with a timeout of 0.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Drains every ready event of the default context without blocking, then sleeps 2 ms.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        g_usleep(2000);
    }
    return true;
}

void spinFor(int milliseconds) {
    // The condition never holds, so this runs the whole time; the note's call site is this line,
    // not spinFor's caller.
    spinUntil([] { return false; }, milliseconds);
}

}  // namespace quillon::test
