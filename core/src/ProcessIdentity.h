#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// A process beyond its id, which the system hands out again: the moment it
// started (clock ticks since boot), its executable and its arguments, as
// /proc shows them.
class ProcessIdentity {
public:
    // None when no process has the id.
    static std::optional<std::uint64_t> startTime(pid_t pid);
    // The executable's path; "" when it cannot be read.
    static std::string executable(pid_t pid);
    static std::vector<std::string> arguments(pid_t pid);
    // The process with this id started at this time and has not ended.
    static bool isAlive(pid_t pid, std::uint64_t startTime);

    // Ends a process that need not be our child, but only while it is the one
    // the id and start time name: SIGTERM, then SIGKILL when it has not ended
    // within the grace period. True when it has ended (or was gone already).
    static bool end(pid_t pid, std::uint64_t startTime, std::chrono::milliseconds grace,
                    std::chrono::milliseconds killWait);
};

}  // namespace quillon
