#pragma once

#include <chrono>
#include <cstddef>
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

// What one PAC server allows its clients.
struct PacServerLimits {
    // How long a client has to send a complete request head, then to take the
    // answer, and how long a kept-alive connection may rest between requests;
    // a connection that does not keep up is closed.
    std::chrono::milliseconds requestTimeout{5000};
    // Connections served at once; 0: a quarter of the process's descriptor
    // limit, at most 64. When every one is taken and another client comes,
    // a connection is closed for it: the one that has had its answers and
    // rested longest, else the one that has kept the server waiting longest
    // (for its request, or for taking its answer) once that is more than a
    // short grace.
    std::size_t maximumConnections = 0;
    // Requests one connection may make; the last answer closes it.
    std::size_t maximumRequests = 1000;
    // How long one connection may hold its slot; the answer after that
    // closes it, and it may not rest beyond it.
    std::chrono::milliseconds maximumConnectionTime{60000};
};

// The embedded HTTP server behind the automatic proxy mode. It serves one
// immutable copy of the PAC text at "/proxy.pac" (any letter case) on
// 127.0.0.1, from a thread of its own, so it keeps answering while the
// caller's thread is blocked. It reads request heads only (8 KiB at most): a
// request that announces a body is answered 501 and its connection closed.
// It answers only for the names 127.0.0.1, localhost and [::1], so that a page
// of another site whose name resolves here cannot read the file; another path
// gets 404, another method 501. No client can keep another from the file:
// see PacServerLimits.
class PacServer {
public:
    static constexpr const char* kPath = "/proxy.pac";
    static constexpr const char* kContentType = "application/x-ns-proxy-autoconfig";

    explicit PacServer(PacServerLimits limits = {});
    ~PacServer();  // stops the server when it runs
    PacServer(const PacServer&) = delete;
    PacServer& operator=(const PacServer&) = delete;

    // Listens on 127.0.0.1:port and serves the snapshot; throws PacServerError
    // when the server cannot listen. A server starts once; make a new one to
    // serve again.
    void start(std::string snapshot, std::uint16_t port);
    // Closes the listening socket and every connection; waits for the thread.
    void stop();
    // False once stopped, and once the server's thread ended on a failure of
    // its own (logged as an error).
    bool isRunning() const;
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
