#pragma once

#include <atomic>
#include <thread>

namespace quillon {

// The thread that owns a piece of state, checked at its entry points, as
// g_main_context_is_owner() tells it for a context. A call from another
// thread is a programming error: it ends the process with a message naming
// the function, in every build, rather than racing on state that has no lock.
// Which thread owns what is written in core/README.md.
class ThreadCheck {
public:
    // Owned by the thread of the first check (an object made on one thread
    // and then handed to the one that uses it).
    ThreadCheck() = default;
    ThreadCheck(const ThreadCheck& other) : owner_(other.owner_.load()) {}
    ThreadCheck& operator=(const ThreadCheck& other) {
        owner_.store(other.owner_.load());
        return *this;
    }
    // Owned by the calling thread from now on.
    void bindHere() { owner_.store(std::this_thread::get_id()); }
    // Whether the calling thread owns it (and it is bound from now on).
    bool here() const {
        std::thread::id expected{};
        const auto self = std::this_thread::get_id();
        return owner_.compare_exchange_strong(expected, self) || expected == self;
    }
    // Ends the process when the calling thread does not own it.
    void assertHere(const char* function) const {
        if (!here()) fail(function);
    }

    // For work that waits (a helper tool, the disk, an engine's end): ends the
    // process when called from the running main loop, which it would block.
    static void assertOffMainLoop(const char* function);

private:
    [[noreturn]] static void fail(const char* function);
    mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace quillon
