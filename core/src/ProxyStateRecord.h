#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quillon {

// What this run is about to set on the desktop (the system proxy) and has
// started (the engine), kept in a small JSON file so that the guard, or the
// next start, can switch off and end it when this run ends without doing so.
// Each change is on disk (fsync) before the act it records, and the file is
// removed once nothing is set. Only the instance that holds the proxy lock
// writes it. Safe to change from any thread.
class ProxyStateRecord {
public:
    // A process as the system names it once: id, start time, boot.
    struct Identity {
        pid_t pid = -1;
        std::uint64_t startTime = 0;
        std::string bootId;
        bool operator==(const Identity&) const = default;
    };
    struct SystemProxy {
        std::string mode;  // "auto" or "global"
        std::int64_t port = 0;
        std::int64_t pacPort = -1;
        std::string pacURL;  // "" when no PAC server ran: the "off" call then names none
    };
    struct Engine {
        Identity identity;
        std::string path;
    };
    struct Contents {
        Identity owner;
        std::optional<SystemProxy> systemProxy;
        std::optional<Engine> engine;
    };

    // The largest record that is read; anything larger is set aside.
    static constexpr std::size_t kMaxSize = 16 * 1024;

    ProxyStateRecord();
    // proxy-state.json in the application folder of now.
    static std::filesystem::path file();
    // This process.
    static Identity self();

    // Each returns false (and logs) when the record could not be written:
    // the act it was to precede must not happen then.
    bool systemProxySet(SystemProxy systemProxy);
    void systemProxyOff();
    bool engineStarted(Engine engine);
    // Only the recorded engine's end clears it.
    void engineEnded(pid_t pid);

    // The record in the file, read without following a link or waiting on
    // it; none when there is none. Anything but a small regular file holding
    // a well-formed record is renamed to "<file>.unusable" (logged) and
    // counts as none.
    static std::optional<Contents> read(const std::filesystem::path& file);

private:
    bool save();  // with mutex_ held

    std::mutex mutex_;
    Contents contents_;
};

}  // namespace quillon
