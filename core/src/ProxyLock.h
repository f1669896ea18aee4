#pragma once

#include <filesystem>
#include <string>

namespace quillon {

// Lets one instance of the program at a time manage a user's desktop proxy:
// an exclusive lock on proxy.lock in the application folder. Another
// instance (the same home on another session bus) is refused while it is
// held. The instance keeps it from its first setting to its end, and its
// guard holds the same lock until it has mended what the instance left, so
// that no newcomer sets the proxy while the guard switches it off.
class ProxyLock {
public:
    ProxyLock() = default;
    ~ProxyLock() { release(); }
    ProxyLock(const ProxyLock&) = delete;
    ProxyLock& operator=(const ProxyLock&) = delete;

    // proxy.lock in the application folder of now.
    static std::filesystem::path file();

    // Takes the lock without waiting; true when this instance holds it.
    // A lock file that cannot be used (a link, a FIFO, a folder, unreadable)
    // is set aside as proxy.lock.unusable and a new one made. A guard that
    // holds the lock for a program that has gone (one stopped when its
    // program was killed never mends) is this user's leftover: it is ended
    // and the lock taken. Otherwise refusal() says who holds it.
    bool acquire();
    bool held() const { return fd_ >= 0; }
    // The open lock, for the guard to inherit; -1 when not held.
    int descriptor() const { return fd_; }
    void release();
    // Why the last acquire() failed, for the log; "" after a success.
    const std::string& refusal() const { return refusal_; }

private:
    int fd_ = -1;
    std::string refusal_;
};

}  // namespace quillon
