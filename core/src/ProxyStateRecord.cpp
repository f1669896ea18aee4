#include "ProxyStateRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include <glib/gstdio.h>
#include <nlohmann/json.hpp>

#include "quillon/core/ProcessIdentity.h"
#include "quillon/core/AtomicFile.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"

namespace quillon {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Why a record cannot be used; thrown while it is read.
struct Unusable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws `Unusable`, which `read()` catches through `std::exception`, together with the JSON
// library's own errors such as a missing key from `at()` or a wrong type from `get()`.
void require(bool condition, const char* what) {
    if (!condition) throw Unusable(what);
}

json identityJson(const ProxyStateRecord::Identity& identity) {
    return {{"pid", identity.pid}, {"startTime", identity.startTime}, {"bootId", identity.bootId}};
}

// Every field must be present, since `at()` throws on a missing key. The boot id must be 1 to 64
// characters.
ProxyStateRecord::Identity identityOf(const json& value, const char* what) {
    require(value.is_object(), what);
    const json& pid = value.at("pid");
    require(pid.is_number_integer() && ProcessIdentity::isValidPid(pid.get<std::int64_t>()), "a process id out of range");
    const json& started = value.at("startTime");
    // The JSON parser stores a non-negative integer as unsigned, but a signed value of 0 or more
    // is also accepted, so `get<std::uint64_t>()` below never sees a negative value.
    require(started.is_number_unsigned() || (started.is_number_integer() && started.get<std::int64_t>() >= 0),
            "a start time that is no count");
    const json& boot = value.at("bootId");
    require(boot.is_string() && !boot.get<std::string>().empty() && boot.get<std::string>().size() <= 64,
            "no boot id");
    return {static_cast<pid_t>(pid.get<std::int64_t>()), started.get<std::uint64_t>(), boot.get<std::string>()};
}

// Floats are rejected even when whole: 80.0 is not `number_integer`. For example, port 70000 fails
// the upper bound and throws "a port out of range".
std::int64_t integerIn(const json& value, std::int64_t low, std::int64_t high, const char* what) {
    require(value.is_number_integer(), what);
    const auto number = value.get<std::int64_t>();
    require(number >= low && number <= high, what);
    return number;
}

ProxyStateRecord::Contents parse(const std::string& text) {
    const json record = json::parse(text);
    require(record.is_object(), "no object");
    ProxyStateRecord::Contents contents;
    contents.owner = identityOf(record.at("owner"), "no owner");
    if (record.contains("systemProxy")) {
        const json& s = record["systemProxy"];
        require(s.is_object(), "no system proxy object");
        ProxyStateRecord::SystemProxy proxy;
        proxy.mode = s.at("mode").get<std::string>();
        require(proxy.mode == "auto" || proxy.mode == "global", "an unknown mode");
        proxy.port = integerIn(s.at("port"), 0, 65535, "a port out of range");
        // -1 is admitted because it is the `SystemProxy` default for `pacPort`.
        proxy.pacPort = integerIn(s.at("pacPort"), -1, 65535, "a PAC port out of range");
        proxy.pacURL = s.at("pacURL").get<std::string>();
        static const std::regex loopbackPac("http://127\\.0\\.0\\.1:[0-9]{1,5}/proxy\\.pac");
        require(proxy.pacURL.empty() || std::regex_match(proxy.pacURL, loopbackPac), "a PAC URL of another kind");
        contents.systemProxy = std::move(proxy);
    }
    if (record.contains("engine")) {
        const json& e = record["engine"];
        ProxyStateRecord::Engine engine;
        engine.identity = identityOf(e, "no engine object");
        engine.path = e.at("path").get<std::string>();
        require(!engine.path.empty() && engine.path.size() < PATH_MAX, "an engine path of no use");
        contents.engine = std::move(engine);
    }
    return contents;
}

void setAside(const fs::path& file, const std::string& why) {
    // For example, "proxy-state.json" becomes "proxy-state.json.unusable". `rename` replaces an
    // earlier aside file, and it moves a symbolic link itself rather than its target.
    const fs::path aside = file.string() + ".unusable";
    if (::rename(file.c_str(), aside.c_str()) == 0)
        Logger::warning("The proxy state record %@ cannot be used (%@); it was set aside as %@.", file.string(), why,
                        aside.string());
    else
        Logger::error("The proxy state record %@ cannot be used (%@) nor set aside: %@", file.string(), why,
                      std::string(std::strerror(errno)));
}

// The file's new contents, on disk before they count: a temporary file of
// its own, synced, renamed over the name (a link there is replaced, not
// followed), and the folder synced.
bool writeDurably(const fs::path& file, const std::string& text, std::string& failure) {
    // The temporary file lives in the record's own folder so the final `rename` stays within one
    // filesystem and swaps the name atomically.
    if (!makeFolder(file.parent_path(), failure)) return false;
    std::string temporary = (file.parent_path() / ".proxy-state-XXXXXX").string();
    // `g_mkstemp_full` replaces the XXXXXX with a unique name and creates the file exclusively
    // with mode 0600.
    const int fd = g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        failure = file.parent_path().string() + ": " + std::strerror(errno);
        return false;
    }
    int error = 0;
    std::string_view rest = text;
    // Loops over short writes and retries on EINTR; the first other error stops writing.
    while (!error && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    // A `close` error is kept only when nothing failed earlier, so the first cause is the one
    // reported.
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    // On any failure the temporary file is removed and the old record under the name is left
    // untouched.
    if (error) {
        ::unlink(temporary.c_str());
        failure = file.string() + ": " + std::strerror(error);
        return false;
    }
    // Syncing the folder makes the rename itself durable. If the folder cannot be opened, the
    // rename has still happened, so this counts as success.
    if (int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

}  // namespace

ProxyStateRecord::ProxyStateRecord() { contents_.owner = self(); }

ProxyStateRecord::Identity ProxyStateRecord::self() {
    const pid_t pid = ::getpid();
    // The start time is 0 when it cannot be learned.
    return {pid, ProcessIdentity::startTime(pid).value_or(0), ProcessIdentity::bootId()};
}

fs::path ProxyStateRecord::file() {
    return fs::path(PathHelper::shared().applicationDirectory()) / "proxy-state.json";
}

// The record is written before the proxy is set. On failure it is cleared again, and the false
// return tells the caller not to act.
bool ProxyStateRecord::systemProxySet(SystemProxy systemProxy) {
    std::lock_guard lock(mutex_);
    contents_.systemProxy = std::move(systemProxy);
    if (save()) return true;
    contents_.systemProxy.reset();
    return false;
}

void ProxyStateRecord::systemProxyOff() {
    std::lock_guard lock(mutex_);
    // Nothing is recorded, so there is nothing to write.
    if (!contents_.systemProxy) return;
    contents_.systemProxy.reset();
    save();
}

bool ProxyStateRecord::engineStarted(Engine engine) {
    std::lock_guard lock(mutex_);
    contents_.engine = std::move(engine);
    if (save()) return true;
    contents_.engine.reset();
    return false;
}

void ProxyStateRecord::engineEnded(pid_t pid) {
    std::lock_guard lock(mutex_);
    // An end reported for a pid other than the recorded engine's leaves the record as it is.
    if (!contents_.engine || contents_.engine->identity.pid != pid) return;
    contents_.engine.reset();
    save();
}

bool ProxyStateRecord::save() {
    const fs::path path = file();
    // With nothing set, the file goes away; ENOENT means it was already gone and counts as
    // success.
    if (!contents_.systemProxy && !contents_.engine) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            Logger::error("Removing %@ failed: %@", path.string(), std::string(std::strerror(errno)));
            return false;
        }
        return true;
    }
    json record = {{"owner", identityJson(contents_.owner)}};
    if (const auto& s = contents_.systemProxy)
        record["systemProxy"] = {{"mode", s->mode}, {"port", s->port}, {"pacPort", s->pacPort}, {"pacURL", s->pacURL}};
    if (const auto& e = contents_.engine) {
        record["engine"] = identityJson(e->identity);
        record["engine"]["path"] = e->path;
    }
    std::string failure;
    if (writeDurably(path, record.dump() + "\n", failure)) return true;
    Logger::error("Recording the proxy state failed: %@", failure);
    return false;
}

std::optional<ProxyStateRecord::Contents> ProxyStateRecord::read(const fs::path& file) {
    // Neither a link nor a FIFO nor a device is opened for what it leads to.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // ENOENT or ENOTDIR means there is no record. O_NOFOLLOW makes a symbolic link fail with
    // ELOOP, and that file is set aside.
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        setAside(file, errno == ELOOP ? "a symbolic link" : std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    const char* unusable = nullptr;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        unusable = "not a regular file";
    } else if (static_cast<std::uintmax_t>(info.st_size) > kMaxSize) {
        unusable = "larger than a record";
    } else {
        // The buffer is one byte larger than `kMaxSize`, so filling it all shows the file grew
        // past the limit after `fstat`.
        char buffer[kMaxSize + 1];
        std::size_t filled = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
            if (n < 0 && errno == EINTR) continue;
            // End of file or a read error (not EINTR) stops reading; what was read so far is kept.
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
            if (filled == sizeof buffer) break;
        }
        if (filled > kMaxSize) unusable = "larger than a record";  // it grew while read
        text.assign(buffer, filled);
    }
    ::close(fd);
    if (unusable) {
        setAside(file, unusable);
        return std::nullopt;
    }
    // Malformed JSON, a missing key, a wrong type and a failed `require` all land in the catch
    // below, and each sets the file aside with its message.
    try {
        return parse(text);
    } catch (const std::exception& e) {
        setAside(file, e.what());
        return std::nullopt;
    }
}

}  // namespace quillon
