#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillon {

// Why a PAC server did not start (for example: the port is taken).
class PacServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The embedded HTTP server behind the automatic proxy mode. It serves one
// immutable copy of the PAC text at "/proxy.pac" (any letter case) on
// 127.0.0.1, from a thread of its own with its own main context, so it keeps
// answering while the caller's thread is blocked.
class PacServer {
public:
    static constexpr const char* kPath = "/proxy.pac";
    static constexpr const char* kContentType = "application/x-ns-proxy-autoconfig";

    PacServer();
    ~PacServer();  // stops the server when it runs
    PacServer(const PacServer&) = delete;
    PacServer& operator=(const PacServer&) = delete;

    // Listens on 127.0.0.1:port and serves the snapshot; throws PacServerError
    // when the server cannot listen. A server starts once; make a new one to
    // serve again.
    void start(std::string snapshot, std::uint16_t port);
    // Closes the listening socket and every connection; waits for the thread.
    void stop();
    bool isRunning() const;
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
