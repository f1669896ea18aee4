#include "quillon/core/PacServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;

// The longest request head taken; a longer one is refused.
constexpr std::size_t kMaximumHeadSize = 8192;
// After an accept that failed for want of descriptors or memory, the
// listener rests this long and then tries again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// What may be thrown away of an unread body after the answer went out, so
// that the client reads the answer rather than a reset connection.
constexpr std::size_t kMaximumDiscard = 256 * 1024;
constexpr std::size_t kConnectionCeiling = 64;

std::size_t defaultMaximumConnections() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kConnectionCeiling;
    return std::clamp<std::size_t>(limit.rlim_cur / 4, 1, kConnectionCeiling);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool isTokenCharacter(unsigned char c) { return c > ' ' && c < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c); }

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenCharacter(c); });
}

// Whether the start of the input can still become a request line: a TLS
// hello or binary garbage is refused at once, not after the time-out.
bool mayBeRequest(std::string_view input) {
    const std::size_t lineEnd = input.find('\n');
    std::string_view line = input.substr(0, lineEnd);
    if (lineEnd != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (lineEnd != std::string_view::npos && (line.empty() || space == std::string_view::npos)) return false;
    if (!std::all_of(line.begin(), line.begin() + std::min(space, line.size()), [](char c) { return isTokenCharacter(c); }))
        return false;
    return std::none_of(line.begin(), line.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) && c != '\t'; });
}

// Where the head ends (just after its empty line), if it is complete.
std::optional<std::size_t> headEnd(std::string_view input) {
    for (std::size_t at = input.find('\n'); at != std::string_view::npos; at = input.find('\n', at + 1)) {
        std::size_t next = at + 1;
        if (next < input.size() && input[next] == '\r') ++next;
        if (next < input.size() && input[next] == '\n') return next + 1;
    }
    return std::nullopt;
}

struct Answer {
    std::string bytes;
    bool keepAlive = false;
};

Answer status(const char* line) {
    return {std::string("HTTP/1.1 ") + line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false};
}

// The answer to one complete request head. Anything but a plain GET or HEAD
// of the PAC path gets an error status; a request that announces a body is
// refused without reading it.
Answer answer(std::string_view head, const std::string& snapshot) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < head.size();) {
        std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return status("400 Bad Request");

    const std::string_view requestLine = lines.front();
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return status("400 Bad Request");
    const std::string_view method = requestLine.substr(0, firstSpace);
    std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = requestLine.substr(lastSpace + 1);
    if (!isToken(method) || target.empty() || target.find(' ') != std::string_view::npos)
        return status("400 Bad Request");
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return status(version.starts_with("HTTP/") ? "505 HTTP Version Not Supported" : "400 Bad Request");

    bool keepAlive = version == "HTTP/1.1";
    bool body = false;
    std::optional<std::string_view> contentLength;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return status("400 Bad Request");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos ||
                (contentLength && *contentLength != value))
                return status("400 Bad Request");
            contentLength = value;
            if (value.find_first_not_of('0') != std::string_view::npos) body = true;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            body = true;
        } else if (equalsIgnoringCase(name, "Connection")) {
            for (std::size_t start = 0; start <= value.size();) {
                std::size_t end = value.find(',', start);
                if (end == std::string_view::npos) end = value.size();
                if (equalsIgnoringCase(trimmed(value.substr(start, end - start)), "close")) keepAlive = false;
                start = end + 1;
            }
        }
    }
    if (body) return status("501 Not Implemented");

    // Absolute form (http://host:port/path) as proxies send it; the query goes.
    std::string_view path = target;
    if (const std::size_t scheme = path.find("://"); scheme != std::string_view::npos && path.front() != '/') {
        const std::size_t slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));

    const bool get = method == "GET";
    const bool head_ = method == "HEAD";
    if (!(get || head_) || !equalsIgnoringCase(path, PacServer::kPath)) return status("501 Not Implemented");
    Answer ok;
    ok.keepAlive = keepAlive;
    ok.bytes = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + PacServer::kContentType +
               "\r\nContent-Length: " + std::to_string(snapshot.size()) + "\r\n" +
               (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
    // HEAD: the headers of the body (its length), not the body.
    if (get) ok.bytes += snapshot;
    return ok;
}

struct Connection {
    int fd = -1;
    Clock::time_point deadline;
    std::string input;   // the request head as far as it came
    std::string output;  // the answer not yet sent
    std::size_t sent = 0;
    bool keepAlive = false;
    bool draining = false;  // answered and shut for writing: waits for the client to close
    std::size_t discarded = 0;
};

}  // namespace

struct PacServer::Impl {
    PacServerLimits limits;
    std::size_t maximumConnections = 0;
    std::string snapshot;
    int listener = -1;
    int wake = -1;  // an eventfd: stop() asks the thread to end
    std::thread thread;
    std::atomic<bool> running{false};
    bool started = false;
    std::uint16_t port = 0;

    std::vector<Connection> connections;
    Clock::time_point acceptResumes{};

    ~Impl() {
        if (listener >= 0) ::close(listener);
        if (wake >= 0) ::close(wake);
    }

    void acceptClients(Clock::time_point now) {
        while (connections.size() < maximumConnections) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                Connection connection;
                connection.fd = fd;
                connection.deadline = now + limits.requestTimeout;
                connections.push_back(std::move(connection));
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
            // the waiting clients stay in the backlog until the listener tries again.
            if (errno != EAGAIN && errno != EWOULDBLOCK) acceptResumes = now + kAcceptRetry;
            return;
        }
    }

    static void close(Connection& connection) {
        ::close(connection.fd);
        connection.fd = -1;
    }

    // The client can be read: the request head, or what is thrown away after the answer.
    void read(Connection& connection, Clock::time_point now) {
        char buffer[4096];
        while (connection.fd >= 0 && connection.output.empty()) {
            if (!connection.draining && connection.input.size() > kMaximumHeadSize) return takeRequest(connection, now);
            const std::size_t room = connection.draining
                                         ? sizeof buffer
                                         : std::min(sizeof buffer, kMaximumHeadSize + 1 - connection.input.size());
            const ssize_t n = ::recv(connection.fd, buffer, room, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return close(connection);  // the client left
            if (connection.draining) {
                connection.discarded += static_cast<std::size_t>(n);
                if (connection.discarded > kMaximumDiscard) close(connection);
                continue;
            }
            connection.input.append(buffer, static_cast<std::size_t>(n));
            takeRequest(connection, now);
        }
    }

    // Turns a complete head in the input into an answer to send.
    void takeRequest(Connection& connection, Clock::time_point now) {
        if (!connection.output.empty() || connection.draining) return;
        const auto end = headEnd(connection.input);
        if (!end) {
            const char* refusal = nullptr;
            if (!mayBeRequest(connection.input)) refusal = "400 Bad Request";
            else if (connection.input.size() > kMaximumHeadSize) refusal = "431 Request Header Fields Too Large";
            if (refusal) {
                connection.output = status(refusal).bytes;
                connection.keepAlive = false;
                connection.deadline = now + limits.requestTimeout;
            }
            return;
        }
        Answer reply = answer(std::string_view(connection.input).substr(0, *end), snapshot);
        // Pipelined requests stay for their turn; after a refusal nothing more is read.
        connection.input.erase(0, *end);
        connection.output = std::move(reply.bytes);
        connection.sent = 0;
        connection.keepAlive = reply.keepAlive;
        connection.deadline = now + limits.requestTimeout;
    }

    void write(Connection& connection, Clock::time_point now) {
        while (connection.sent < connection.output.size()) {
            const ssize_t n = ::send(connection.fd, connection.output.data() + connection.sent,
                                     connection.output.size() - connection.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) return close(connection);
            connection.sent += static_cast<std::size_t>(n);
        }
        connection.output.clear();
        connection.sent = 0;
        connection.deadline = now + limits.requestTimeout;
        if (connection.keepAlive) {
            takeRequest(connection, now);  // a pipelined request, if there is one
            return;
        }
        ::shutdown(connection.fd, SHUT_WR);
        connection.input.clear();
        connection.draining = true;
    }

    void serve() {
        std::vector<pollfd> polled;
        for (;;) {
            Clock::time_point now = Clock::now();
            const bool listening = connections.size() < maximumConnections && now >= acceptResumes;
            polled.clear();
            polled.push_back({wake, POLLIN, 0});
            polled.push_back({listening ? listener : -1, POLLIN, 0});
            Clock::time_point wakeUp = listening || connections.size() >= maximumConnections
                                           ? Clock::time_point::max()
                                           : acceptResumes;
            for (const auto& connection : connections) {
                polled.push_back({connection.fd, short(connection.output.empty() ? POLLIN : POLLOUT), 0});
                wakeUp = std::min(wakeUp, connection.deadline);
            }
            int timeout = -1;
            if (wakeUp != Clock::time_point::max()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeUp - now).count();
                timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
            }
            if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
            if (polled[0].revents) break;

            now = Clock::now();
            for (std::size_t i = 0; i < connections.size(); ++i) {
                Connection& connection = connections[i];
                const short events = polled[i + 2].revents;
                if (events & (POLLERR | POLLNVAL)) close(connection);
                else if (events & POLLOUT) write(connection, now);
                else if ((events & POLLHUP) && !connection.output.empty()) close(connection);
                else if (events & (POLLIN | POLLHUP)) read(connection, now);
                if (connection.fd >= 0 && now >= connection.deadline) close(connection);
            }
            std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
            if (polled[1].revents & POLLIN) acceptClients(now);
        }
        for (auto& connection : connections) close(connection);
        connections.clear();
    }
};

PacServer::PacServer(PacServerLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->maximumConnections = limits.maximumConnections ? limits.maximumConnections : defaultMaximumConnections();
}

PacServer::~PacServer() { stop(); }

void PacServer::start(std::string snapshot, std::uint16_t port) {
    if (impl_->started) throw PacServerError("the server was started before");
    impl_->started = true;
    impl_->port = port;
    impl_->snapshot = std::move(snapshot);

    const auto fail = [](const std::string& step) {
        throw PacServerError("127.0.0.1:" + step + ": " + std::strerror(errno));
    };
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0) fail(std::to_string(port));
    const int one = 1;
    ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, SOMAXCONN) != 0)
        fail(std::to_string(port));
    impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake < 0) fail(std::to_string(port));
    impl_->thread = std::thread(&Impl::serve, impl_.get());
    impl_->running = true;
}

void PacServer::stop() {
    if (!impl_->thread.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(impl_->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    impl_->thread.join();
    ::close(impl_->listener);
    impl_->listener = -1;
    impl_->running = false;
}

bool PacServer::isRunning() const { return impl_->running; }

std::uint16_t PacServer::port() const { return impl_->port; }

}  // namespace quillon
