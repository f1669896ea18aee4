#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// A process beyond its id, which the system hands out again: the boot it
// belongs to and the moment it started (clock ticks since that boot), its
// executable and its arguments, as /proc shows them.
class ProcessIdentity {
public:
    // The kernel's id of this boot; "" when it cannot be read.
    static std::string bootId();
    // A number that can be a process id: positive and within pid_t.
    static bool isValidPid(std::int64_t pid);

    // None when no process has the id.
    static std::optional<std::uint64_t> startTime(pid_t pid);
    // The executable's path; "" when it cannot be read.
    static std::string executable(pid_t pid);
    static std::vector<std::string> arguments(pid_t pid);
    // The process with this id started at this time, in this boot, and has
    // not ended (a zombie has ended).
    static bool isAlive(pid_t pid, std::uint64_t startTime, const std::string& bootId);
    // The processes of the group that have not ended, in no order.
    static std::vector<pid_t> groupMembers(pid_t group);

    // Ending a process that need not be our child, with every process of the
    // group it leads, but only while it is the one that the id, start time
    // and boot name. First: SIGTERM to the group of a leader that is the one
    // named; false when it is not (nothing is sent).
    static bool askGroupToEnd(pid_t leader, std::uint64_t startTime, const std::string& bootId);
    // Then: waits until the leader has ended and its group is
    // empty, up to the deadline, then kills what is left and waits up to
    // killWait more.
    static bool finishGroup(pid_t leader, std::uint64_t startTime, const std::string& bootId,
                            std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds killWait);
};

}  // namespace quillon
