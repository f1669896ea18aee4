#pragma once

#include <memory>

#include "ProxyStateRecord.h"

namespace quillon {

// The program's side of the proxy guard (core/programs/ProxyGuard.cpp): a
// small process, started before the program first sets anything, that waits
// on a pipe whose only writing end this program holds. When the program ends
// in any way (quit, SIGKILL, a crash, the display or the session bus going
// away), the pipe closes and the guard mends what the state record still
// names: the end of a helper run the program left, the helper's "off", and
// the end of the engine with everything it started, within about a second. It holds the proxy lock with the program until then. A
// guard that ends while the program runs is replaced at once.
class ProxyGuard {
public:
    ProxyGuard();
    // A guard that goes with its manager (tests) is dismissed: it ends
    // without mending, and none replaces it.
    ~ProxyGuard();
    ProxyGuard(const ProxyGuard&) = delete;
    ProxyGuard& operator=(const ProxyGuard&) = delete;

    // Starts the guard unless it runs; it inherits the open proxy lock,
    // which must stay open while this object lives. False (logged) when it
    // cannot be started.
    bool ensureRunning(int lockDescriptor, const ProxyStateRecord::Identity& owner);
    // The guard's process id; -1 when none runs.
    int pid() const;

private:
    // Shared with the guards' termination handlers, which start the next.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillon
