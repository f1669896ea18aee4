/*
 * Runs a loopback HTTP server on one background thread for reachability probes. The constructor
 * binds a kernel-chosen port, builds the whole reply once and starts serve(). serve() polls a wake
 * pipe, the listener and every client together, and buffers each client's bytes until it can
 * answer. requests() counts replies sent; the destructor stops the loop through the pipe and joins
 * before closing.
 */
#pragma once

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::test {

// A plain HTTP server on 127.0.0.1 for reachability probes: it answers every
// request with one fixed reply, or, when silent, accepts and never answers.
// One thread; it serves many connections at once.
class ProbeServer {
public:
    // Returned by value although the move constructor is deleted: this compiles only because C++17
    // builds the returned prvalue straight into the caller's object.
    static ProbeServer replying(std::string body, int status = 200) { return ProbeServer(std::move(body), status, false); }
    static ProbeServer silent() { return ProbeServer({}, 0, true); }
    // Replies to the first bytes of whatever comes, as a plain HTTP server
    // answers a TLS greeting that reached it.
    static ProbeServer replyingToAnything(std::string body) { return ProbeServer(std::move(body), 200, false, true); }

    ProbeServer(ProbeServer&& other) = delete;
    ~ProbeServer() {
        // stop_ is set before the wake byte is written, so the loop that the byte wakes sees it
        // and leaves; joining before the closes keeps the thread from polling closed descriptors.
        stop_ = true;
        const char byte = 0;
        (void)!write(wake_[1], &byte, 1);
        if (thread_.joinable()) thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::close(listener_);
    }

    int port() const { return port_; }

    // A port of 127.0.0.1 on which nothing listens.
    static int closedPort() {
        // Binding to port 0 lets the kernel choose a free port, and closing the socket without
        // listen() leaves that port with no listener.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }
    int requests() const { return requests_; }

    // Answers with the body and status, or never when silent.
    ProbeServer(std::string body, int status, bool silent, bool toAnything = false)
        : silent_(silent), toAnything_(toAnything) {
        // Built once, e.g. status 404 with body "no" gives "HTTP/1.1 404 Reply", Content-Length 2,
        // then the body after the blank line.
        reply_ = "HTTP/1.1 " + std::to_string(status) + " Reply\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
        // Non-blocking, so the accept loop in serve() drains every pending connection and stops at
        // the first accept that would block.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4096);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        (void)!pipe2(wake_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }

private:
    void serve() {
        std::map<int, std::string> clients;  // socket to what it sent so far
        while (!stop_) {
            // Index 0 is the wake pipe, 1 the listener, and 2 and up the clients; the list is
            // rebuilt each turn because clients come and go.
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& [fd, _] : clients) fds.push_back({fd, POLLIN, 0});
            // No timeout: only traffic or the destructor's wake byte ends the wait, and a failed
            // poll, such as one cut short by a signal, just retries.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents & POLLIN)
                for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) clients[fd];
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                char buffer[4096];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fd);
                    clients.erase(fd);
                    continue;
                }
                std::string& request = clients[fd];
                request.append(buffer, static_cast<std::size_t>(n));
                // A request ends at its blank line unless any bytes will do; a silent server keeps
                // collecting and leaves the connection open until the peer closes it or the loop
                // stops.
                if ((!toAnything_ && request.find("\r\n\r\n") == std::string::npos) || silent_) continue;
                ++requests_;
                (void)!::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                ::close(fd);
                clients.erase(fd);
            }
        }
        for (const auto& [fd, _] : clients) ::close(fd);
    }

    bool silent_;
    bool toAnything_;
    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace quillon::test
