#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quillon {

// What this run has set on the desktop (the system proxy) and started (the
// engine), kept in a small JSON file so that the next start can mend it when
// this run ends without switching off. Written atomically on every change and
// removed once nothing is set. Safe to change from any thread.
class ProxyStateRecord {
public:
    struct SystemProxy {
        std::string mode;  // "auto" or "global"
        std::int64_t port = 0;
        std::int64_t pacPort = -1;
        std::string pacURL;  // the one the "off" call takes
    };
    struct Engine {
        pid_t pid = -1;
        std::uint64_t startTime = 0;
        std::string path;
    };
    struct Contents {
        pid_t ownerPid = -1;
        std::uint64_t ownerStartTime = 0;
        std::optional<SystemProxy> systemProxy;
        std::optional<Engine> engine;
    };

    ProxyStateRecord();
    // proxy-state.json in the application folder of now.
    static std::filesystem::path file();

    void systemProxySet(SystemProxy systemProxy);
    void systemProxyOff();
    void engineStarted(Engine engine);
    // Only the recorded engine's end clears it.
    void engineEnded(pid_t pid);

    // The record in the file; none when there is none or it cannot be read
    // (logged).
    static std::optional<Contents> read(const std::filesystem::path& file);

private:
    void save();  // with mutex_ held

    std::mutex mutex_;
    Contents contents_;
};

}  // namespace quillon
