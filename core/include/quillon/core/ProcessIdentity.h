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
    // The environment it was started with, "NAME=VALUE" each; empty when it
    // cannot be read (another user's process).
    static std::vector<std::string> environment(pid_t pid);
    // The process with this id started at this time, in this boot, and has
    // not ended (a zombie has ended).
    static bool isAlive(pid_t pid, std::uint64_t startTime, const std::string& bootId);
    // Every process that has not ended, in no order.
    static std::vector<pid_t> processes();
    // The processes of the group that have not ended, in no order.
    static std::vector<pid_t> groupMembers(pid_t group);
    // The processes below this one (not ended), at any depth, in no order.
    static std::vector<pid_t> descendants(pid_t ancestor);
    // Sends the signal to each process below this one, unless it is in the
    // group `except`; how many were signalled. Each is reached through a
    // descriptor of its own and only while its parent is still the one
    // found, so no process that took a freed id is signalled. The caller
    // keeps the ancestor's id its own (its parent, or it is alive as named).
    static int signalDescendants(pid_t ancestor, int signal, pid_t except = 0);

    // Sends the signal while the process is the one named; false when it is
    // not (nothing is sent). Reached through a descriptor of its own, taken
    // before its identity is checked: no process that took the id later is.
    static bool signalIfNamed(pid_t pid, std::uint64_t startTime, const std::string& bootId, int signal);

    // Ending a process that need not be our child, with every process of the
    // group it leads and every process below it, but only while it is the
    // one that the id, start time and boot name. A group whose leader has
    // ended is still its: no process can take the id while the group has
    // members, so members that started after the leader are what it left.
    // First: SIGTERM to the leader and its group; false when neither the
    // leader nor anything of its group is left (nothing is sent).
    static bool askGroupToEnd(pid_t leader, std::uint64_t startTime, const std::string& bootId);
    // Then: waits until the leader has ended and its group is empty, up to
    // the deadline, then kills what is left (what is below the leader
    // first, while the leader still holds it) and waits up to killWait more.
    static bool finishGroup(pid_t leader, std::uint64_t startTime, const std::string& bootId,
                            std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds killWait);
};

}  // namespace quillon
