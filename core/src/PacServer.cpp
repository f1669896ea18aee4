#include "quillon/core/PacServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "quillon/core/Logger.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto npos = std::string_view::npos;

// The longest request head taken, from its request line to its empty line.
constexpr std::size_t kMaximumHeadSize = 8192;
// After an accept that failed for want of descriptors or memory, the
// listener rests this long and then tries again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// What may be thrown away of an unread body after the answer went out, so
// that the client reads the answer rather than a reset connection.
constexpr std::size_t kMaximumDiscard = 256 * 1024;
constexpr std::size_t kConnectionCeiling = 64;
// When every slot is taken, a connection that has not finished its request or
// has not taken its answer keeps its slot this long against a newcomer: a
// client that was slow to be scheduled between its connect and its send is
// not mistaken for one that holds a slot on purpose.
constexpr auto kSlotGrace = std::chrono::milliseconds(20);

constexpr const char* kBadRequest = "400 Bad Request";
constexpr const char* kHeadTooLarge = "431 Request Header Fields Too Large";
constexpr const char* kNotImplemented = "501 Not Implemented";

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isControl(char c) { return static_cast<unsigned char>(c) < ' ' || c == 127; }

bool isTokenCharacter(char c) {
    return c > ' ' && c < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter); }

// The comma-separated list of a Connection header holds the option.
bool listsOption(std::string_view list, std::string_view option) {
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = std::min(list.find(',', start), list.size());
        if (equalsIgnoringCase(trimmed(list.substr(start, end - start)), option)) return true;
        start = end + 1;
    }
    return false;
}

// The parts of a request line: method SP target SP HTTP/d.d.
struct RequestLine {
    std::string_view method, target, version;
};

std::optional<RequestLine> parseRequestLine(std::string_view line) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == npos ? npos : line.find(' ', first + 1);
    if (second == npos) return std::nullopt;
    RequestLine parts{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
    const auto& v = parts.version;
    if (!isToken(parts.method) || parts.target.empty() ||
        std::any_of(parts.target.begin(), parts.target.end(), isControl) || v.size() != 8 ||
        !v.starts_with("HTTP/") || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7]))
        return std::nullopt;
    return parts;
}

// A header line: a token, a colon and a value of visible bytes, blanks and tabs.
bool isFieldLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    return colon != npos && isToken(line.substr(0, colon)) &&
           std::none_of(line.begin() + colon, line.end(), [](char c) { return isControl(c) && c != '\t'; });
}

// Whether the unfinished last line can still become a valid one: no control
// byte but a CR at its very end, and its method or field name a token so far.
// It refuses nothing that the check of the finished line would take.
bool mayBecomeLine(std::string_view tail, bool requestLine) {
    if (tail.ends_with('\r')) tail.remove_suffix(1);
    const std::size_t separator = tail.find(requestLine ? ' ' : ':');
    const std::string_view name = tail.substr(0, separator);
    if (separator == 0 || !std::all_of(name.begin(), name.end(), isTokenCharacter)) return false;
    return std::none_of(tail.begin(), tail.end(), [&](char c) { return isControl(c) && (requestLine || c != '\t'); });
}

// What the buffered input holds: a complete head, one that can never be
// taken, or not enough yet.
struct Scan {
    std::size_t end = 0;            // where a complete head ends (after its empty line)
    const char* refusal = nullptr;  // the status for a head that will not do
};

// Checks each line of the head once it is complete, from `checked` on, and
// the unfinished last line as far as it goes: the verdict is the same however
// the network split the head. Lines end in LF, with or without a CR before it.
Scan scanHead(std::string_view input, std::size_t& checked) {
    for (std::size_t lineEnd; (lineEnd = input.find('\n', checked)) != npos;) {
        std::string_view line = input.substr(checked, lineEnd - checked);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const bool valid = line.empty() || (checked == 0 ? parseRequestLine(line).has_value() : isFieldLine(line));
        if (!valid) return {0, kBadRequest};
        // A head that is not complete at the limit can only end beyond it.
        if (line.empty() ? lineEnd >= kMaximumHeadSize : lineEnd + 1 >= kMaximumHeadSize) return {0, kHeadTooLarge};
        if (line.empty()) return {lineEnd + 1, nullptr};
        checked = lineEnd + 1;
    }
    if (!mayBecomeLine(input.substr(checked), checked == 0)) return {0, kBadRequest};
    if (input.size() >= kMaximumHeadSize) return {0, kHeadTooLarge};
    return {};
}

// The names this server answers for: a page of another site whose name now
// resolves to 127.0.0.1 does not read the PAC file.
bool isLoopbackAuthority(std::string_view authority) {
    std::size_t nameEnd = authority.starts_with('[') ? authority.find(']') : authority.find(':');
    if (authority.starts_with('[') && nameEnd != npos) ++nameEnd;
    const std::string_view name = authority.substr(0, nameEnd);
    if (nameEnd != npos && nameEnd < authority.size()) {
        const std::string_view port = authority.substr(nameEnd);
        if (port.size() < 2 || port.size() > 6 || port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), isDigit))
            return false;
    }
    return name == "127.0.0.1" || name == "[::1]" || equalsIgnoringCase(name, "localhost");
}

struct Answer {
    std::string head;
    std::string_view body;  // the snapshot, or nothing
    bool keepAlive = false;
};

Answer status(const char* line) {
    return {std::string("HTTP/1.1 ") + line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}, false};
}

// The answer to one complete, checked request head. Anything but a plain GET
// or HEAD of the PAC path for a loopback name gets an error status and the
// connection closes; a request that announces a body is refused unread.
// `mayKeepAlive`: the connection may serve another request after this one.
Answer answer(std::string_view head, const std::string& snapshot, bool mayKeepAlive) {
    const std::string_view firstLine = head.substr(0, head.find('\n'));
    const RequestLine request = *parseRequestLine(firstLine.substr(0, firstLine.size() - firstLine.ends_with('\r')));
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0")
        return status("505 HTTP Version Not Supported");
    const bool http11 = request.version == "HTTP/1.1";

    bool body = false, close = false, keepAlive = false;
    int hosts = 0;
    std::optional<std::string_view> host, contentLength;
    for (std::size_t start = firstLine.size() + 1; start < head.size();) {
        const std::size_t end = head.find('\n', start);
        std::string_view line = head.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            if (value.empty() || !std::all_of(value.begin(), value.end(), isDigit) ||
                (contentLength && *contentLength != value))
                return status(kBadRequest);
            contentLength = value;
            body = body || value.find_first_not_of('0') != npos;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            body = true;
        } else if (equalsIgnoringCase(name, "Connection")) {
            close = close || listsOption(value, "close");
            keepAlive = keepAlive || listsOption(value, "keep-alive");
        } else if (equalsIgnoringCase(name, "Host")) {
            ++hosts;
            host = value;
        }
    }
    // HTTP/1.1 names its host once; HTTP/1.0 may leave it out.
    if (hosts > 1 || (http11 && hosts == 0)) return status(kBadRequest);
    if (body) return status(kNotImplemented);

    // Absolute form (http://host:port/path) as proxies send it: its host
    // counts instead of the header's, and the query goes.
    std::string_view path = request.target;
    std::optional<std::string_view> authority = host;
    if (const std::size_t scheme = path.find("://"); scheme != npos && path.front() != '/') {
        const std::size_t pathStart = path.find_first_of("/?#", scheme + 3);
        authority = path.substr(scheme + 3, pathStart - (scheme + 3));
        path = pathStart == npos ? std::string_view("/") : path.substr(pathStart);
    }
    path = path.substr(0, path.find_first_of("?#"));
    if (authority && !isLoopbackAuthority(*authority)) return status("421 Misdirected Request");

    const bool get = request.method == "GET";
    if (!get && request.method != "HEAD") return status(kNotImplemented);
    if (!equalsIgnoringCase(path, PacServer::kPath)) return status("404 Not Found");

    Answer ok;
    ok.keepAlive = mayKeepAlive && !close && (http11 || keepAlive);
    ok.head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + PacServer::kContentType +
              "\r\nContent-Length: " + std::to_string(snapshot.size()) + "\r\n" +
              (!ok.keepAlive ? "Connection: close\r\n" : http11 ? "" : "Connection: keep-alive\r\n") + "\r\n";
    // HEAD: the headers of the body (its length), not the body.
    if (get) ok.body = snapshot;
    return ok;
}

struct Connection {
    int fd = -1;
    Clock::time_point opened;
    // When the server began to wait on the client: for a head, for it to
    // take an answer, for a next request or for its close.
    Clock::time_point since;
    Clock::time_point deadline;
    std::string input;        // the request head as far as it came
    std::size_t checked = 0;  // the input's complete lines checked so far
    Answer output;            // the answer not yet sent
    std::size_t sent = 0;
    std::size_t requests = 0;
    bool draining = false;  // answered and shut for writing: waits for the client to close
    std::size_t discarded = 0;

    bool answering() const { return !output.head.empty(); }
    // It has had its answers and asks for nothing now.
    bool resting() const { return draining || (requests > 0 && !answering() && input.empty()); }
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

    static void close(Connection& connection) {
        ::close(connection.fd);
        connection.fd = -1;
    }

    // The connection to close for a newcomer when every slot is taken: the
    // one resting longest, else the one that has kept the server waiting
    // longest beyond the grace. Without one, `canGiveWay` says when there will be.
    std::optional<std::size_t> connectionToGiveUp(Clock::time_point now, Clock::time_point* canGiveWay = nullptr) const {
        std::optional<std::size_t> chosen;
        const auto key = [](const Connection& c) { return std::pair(!c.resting(), c.since); };
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (!chosen || key(connections[i]) < key(connections[*chosen])) chosen = i;
        if (!chosen || connections[*chosen].resting() || now - connections[*chosen].since >= kSlotGrace) return chosen;
        if (canGiveWay) *canGiveWay = connections[*chosen].since + kSlotGrace;
        return std::nullopt;
    }

    // Takes the clients waiting in the backlog, a slot's worth of them at a
    // time so that the connections held get their turn too.
    void acceptClients(Clock::time_point now) {
        for (std::size_t accepted = 0; accepted < maximumConnections; ++accepted) {
            std::optional<std::size_t> givenUp;
            if (connections.size() >= maximumConnections && !(givenUp = connectionToGiveUp(now))) return;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
                // the waiting clients stay in the backlog until the listener tries again.
                if (errno != EAGAIN && errno != EWOULDBLOCK) acceptResumes = now + kAcceptRetry;
                return;
            }
            if (givenUp) {
                close(connections[*givenUp]);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*givenUp));
            }
            Connection& connection = connections.emplace_back();
            connection.fd = fd;
            connection.opened = connection.since = now;
            connection.deadline = now + limits.requestTimeout;
            // A client usually sends its request with the connection: answered at once.
            serve(connection, now);
            if (connection.fd < 0) connections.pop_back();
        }
    }

    // Reads, answers and sends as far as the client lets it now.
    void serve(Connection& connection, Clock::time_point now) {
        while (connection.fd >= 0) {
            if (!connection.answering()) receive(connection, now);
            if (connection.fd < 0 || !connection.answering() || !send(connection, now)) return;
        }
    }

    // The client can be read: the request head, or what is thrown away after
    // the answer. Stops once an answer is ready.
    void receive(Connection& connection, Clock::time_point now) {
        char buffer[4096];
        while (connection.fd >= 0 && !connection.answering()) {
            if (!connection.draining && takeRequest(connection, now)) return;
            const std::size_t room = connection.draining
                                         ? sizeof buffer
                                         : std::min(sizeof buffer, kMaximumHeadSize - connection.input.size());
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
        }
    }

    // Turns a complete head at the start of the input into an answer to send;
    // false while the head is not complete.
    bool takeRequest(Connection& connection, Clock::time_point now) {
        std::string& input = connection.input;
        if (connection.checked == 0) {
            // Empty lines before a request line are skipped.
            std::size_t skipped = 0;
            while (input.compare(skipped, 1, "\n") == 0 || input.compare(skipped, 2, "\r\n") == 0)
                skipped += input[skipped] == '\n' ? 1 : 2;
            input.erase(0, skipped);
        }
        const Scan scan = scanHead(input, connection.checked);
        if (!scan.end && !scan.refusal) return false;
        const bool last = connection.requests + 1 >= limits.maximumRequests ||
                          now - connection.opened >= limits.maximumConnectionTime;
        connection.output = scan.refusal ? status(scan.refusal)
                                         : answer(std::string_view(input).substr(0, scan.end), snapshot, !last);
        // Pipelined requests stay for their turn; after a refusal nothing more is read.
        input.erase(0, connection.output.keepAlive ? scan.end : input.size());
        connection.checked = 0;
        connection.sent = 0;
        ++connection.requests;
        connection.since = now;
        connection.deadline = now + limits.requestTimeout;
        return true;
    }

    // Sends what the socket takes of the answer; true once all of it went out.
    bool send(Connection& connection, Clock::time_point now) {
        Answer& output = connection.output;
        const std::size_t total = output.head.size() + output.body.size();
        while (connection.sent < total) {
            iovec parts[2];
            int count = 0;
            if (connection.sent < output.head.size())
                parts[count++] = {output.head.data() + connection.sent, output.head.size() - connection.sent};
            const std::size_t bodySent = connection.sent - std::min(connection.sent, output.head.size());
            if (bodySent < output.body.size())
                parts[count++] = {const_cast<char*>(output.body.data()) + bodySent, output.body.size() - bodySent};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t n = ::sendmsg(connection.fd, &message, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (n < 0) {
                close(connection);
                return false;
            }
            connection.sent += static_cast<std::size_t>(n);
            connection.since = now;  // the client takes its answer: it does not keep the server waiting
        }
        const bool keepAlive = output.keepAlive;
        output = {};
        connection.since = now;
        if (keepAlive) {
            connection.deadline =
                std::min(now + limits.requestTimeout, connection.opened + limits.maximumConnectionTime);
        } else {
            ::shutdown(connection.fd, SHUT_WR);
            connection.draining = true;
            connection.deadline = now + limits.requestTimeout;
        }
        return true;
    }

    // Serves until stop() asks it to end; the error of a wait that failed.
    int serveAll() {
        std::vector<pollfd> polled;
        for (;;) {
            Clock::time_point now = Clock::now();
            // Listening also when every slot is taken, as long as a connection can give way to a newcomer.
            Clock::time_point wakeUp = Clock::time_point::max();
            const bool listening = now >= acceptResumes && (connections.size() < maximumConnections ||
                                                            connectionToGiveUp(now, &wakeUp));
            if (now < acceptResumes) wakeUp = acceptResumes;
            polled.clear();
            polled.push_back({wake, POLLIN, 0});
            polled.push_back({listening ? listener : -1, POLLIN, 0});
            for (const auto& connection : connections) {
                polled.push_back({connection.fd, short(connection.answering() ? POLLOUT : POLLIN), 0});
                wakeUp = std::min(wakeUp, connection.deadline);
            }
            int timeout = -1;
            if (wakeUp != Clock::time_point::max()) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeUp - now).count();
                timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
            }
            if (::poll(polled.data(), polled.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (polled[0].revents) return 0;

            now = Clock::now();
            for (std::size_t i = 0; i < connections.size(); ++i) {
                Connection& connection = connections[i];
                const short events = polled[i + 2].revents;
                if (events & (POLLERR | POLLNVAL)) close(connection);
                // Gone while its answer was being sent.
                else if ((events & POLLHUP) && connection.answering()) close(connection);
                else if (events) serve(connection, now);
                if (connection.fd >= 0 && now >= connection.deadline) close(connection);
            }
            std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
            if (polled[1].revents & POLLIN) acceptClients(now);
        }
    }

    void run() {
        const int error = serveAll();
        for (auto& connection : connections) close(connection);
        connections.clear();
        if (error == 0) return;
        Logger::error("PAC server on 127.0.0.1:" + std::to_string(port) +
                      " stopped: poll: " + std::generic_category().message(error));
        running = false;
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
    // Running before the thread can end on its own and say otherwise.
    impl_->running = true;
    try {
        impl_->thread = std::thread(&Impl::run, impl_.get());
    } catch (...) {
        impl_->running = false;
        throw;
    }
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
