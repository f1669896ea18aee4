/*
 * Exercises the PAC server end to end over real loopback sockets: what it answers, on which
 * addresses, and how it treats malformed, slow, idle, greedy or excess clients. TakenPort and
 * freePort find ports, rawExchange and statusOf send one request and read until close, and Client
 * is a non-blocking connection whose every wait has a deadline, so a stalled server fails a test
 * instead of hanging it. Client::readByServer reads the kernel's connection table to learn when
 * the server has consumed what was sent, which lets tests split a request at a known point.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "HttpClient.h"
#include "ProxyTestSupport.h"
#include "ServerWaitFailure.h"
#include "quillon/core/PacServer.h"

using namespace quillon;
using namespace quillon::test;
using namespace std::string_literals;

namespace {

// Holds a loopback port open so that a server cannot listen on it.
struct TakenPort {
    int fd = -1;
    std::uint16_t port = 0;
    // Binding with port zero lets the kernel choose a free loopback port, which getsockname reads
    // back; listening keeps it taken until the destructor closes the socket.
    TakenPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd, 1);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~TakenPort() { close(fd); }
};

// A free loopback port to start a server on.
std::uint16_t freePort() { return TakenPort().port; }

// The raw bytes of one answer, read until the server closes the connection.
std::string rawExchange(std::uint16_t port, const std::string& request) {
    // A blocking connection: it sends the request in one call and appends until recv returns 0 or
    // an error, so it needs a request that makes the server close, such as one with Connection:
    // close. A refused connection gives an empty string.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        send(fd, request.data(), request.size(), 0);
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    }
    close(fd);
    return answer;
}

// One client connection with deadlines of its own, so that a server that
// never answers fails the test instead of hanging it.
class Client {
public:
    // Connects while blocking, then switches to non-blocking so that send can stop when the socket
    // buffer is full and every read goes through poll with a deadline. A failed socket or connect
    // leaves fd_ at -1, which connected() reports.
    explicit Client(std::uint16_t port) : serverPort_(port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return fd_ >= 0; }

    // Sends what the socket takes now; the number of bytes sent, -1 once the server has refused more.
    long long send(std::string_view bytes) {
        long long total = 0;
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN ? total : -1;
            total += n;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return total;
    }
    // Everything the server sends until it closes; none when it has not closed within the time.
    std::optional<std::string> untilClosed(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (receive(deadline)) {
        }
        if (!closed_) return std::nullopt;
        return std::exchange(received_, {});
    }
    // One answer, its body as long as its Content-Length says; none when it has not come within the time.
    std::optional<std::string> answer(int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::size_t headEnd = received_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t length = 0;
                if (const std::size_t at = received_.find("\r\nContent-Length: "); at < headEnd)
                    length = std::stoul(received_.substr(at + 18));
                if (received_.size() >= headEnd + 4 + length) {
                    std::string one = received_.substr(0, headEnd + 4 + length);
                    received_.erase(0, one.size());
                    return one;
                }
            }
            if (!receive(deadline)) return std::nullopt;
        }
    }
    // Waits until the server has read everything sent so far: the receive queue
    // of its end of the connection is empty.
    bool readByServer() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        const unsigned clientPort = ntohs(local.sin_port);
        constexpr unsigned kTimeWait = 6;  // an earlier connection between the same ports
        return waitUntil([&] {
            std::ifstream table("/proc/net/tcp");
            std::string line;
            // The first line is the table's header.
            std::getline(table, line);
            while (std::getline(table, line)) {
                unsigned localAddress, localPort, remoteAddress, remotePort, state, sendQueue, receiveQueue;
                if (std::sscanf(line.c_str(), "%*d: %8X:%4X %8X:%4X %2X %8X:%8X", &localAddress, &localPort,
                                &remoteAddress, &remotePort, &state, &sendQueue, &receiveQueue) == 7 &&
                    localPort == serverPort_ && remotePort == clientPort && state != kTimeWait)
                    return receiveQueue == 0;
            }
            return false;
        });
    }

private:
    // Takes what comes before the deadline; false once the server has closed or the time is up.
    bool receive(std::chrono::steady_clock::time_point deadline) {
        if (closed_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::uint16_t serverPort_;
    // Bytes received but not yet handed out by answer() or untilClosed().
    std::string received_;
    bool closed_ = false;
};

// The status line's code of the one answer to a request sent whole; "" when the server kept the connection open.
std::string statusOf(std::uint16_t port, std::string_view request) {
    Client client(port);
    client.send(request);
    const auto answer = client.untilClosed();
    return answer && answer->size() >= 12 ? answer->substr(9, 3) : "";
}

// Short enough that tests waiting for idle or unfinished connections to be dropped finish quickly.
constexpr std::chrono::milliseconds kShortTimeout{400};

}  // namespace

// The path is compared without regard to case and without its query, but must be exactly that one
// segment; other methods get 501. For 200 answers the body, type and length must match the
// snapshot.
TEST(PacServer, AnswersOnlyGetAndHeadOfTheProxyPacPath) {
    const std::string pac = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1087\"; }\n";
    PacServer server;
    server.start(pac, freePort());
    ASSERT_TRUE(server.isRunning());
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    struct Case { const char* method; const char* path; int status; std::string body; };
    const Case cases[] = {
        {"GET", "/proxy.pac", 200, pac},
        {"GET", "/PROXY.PAC", 200, pac},
        {"GET", "/Proxy.Pac?x=1", 200, pac},
        {"HEAD", "/proxy.pac", 200, ""},
        {"HEAD", "/PrOxY.pAc", 200, ""},
        {"GET", "/", 404, ""},
        {"GET", "/proxy.pac/more", 404, ""},
        {"GET", "/other.pac", 404, ""},
        {"HEAD", "/other.pac", 404, ""},
        {"POST", "/proxy.pac", 501, ""},
        {"PUT", "/proxy.pac", 501, ""},
        {"OPTIONS", "/proxy.pac", 501, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HttpReply reply = fetch(c.method, base + c.path);
        EXPECT_EQ(reply.status, c.status);
        if (c.status != 200) continue;
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.contentType, "application/x-ns-proxy-autoconfig");
        EXPECT_EQ(reply.contentLength, static_cast<long long>(pac.size()));
    }

    // On the wire: HEAD carries the length of the body but not the body.
    std::string head = rawExchange(server.port(), "HEAD /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(pac.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
    std::string get = rawExchange(server.port(), "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(get.substr(get.size() - pac.size()), pac);
}

TEST(PacServer, ServesEmptyAndBinarySnapshotsExactly) {
    // An empty snapshot, one holding a NUL and a 0xff byte, and a 200000-byte one must each come
    // back byte for byte.
    for (std::string snapshot : {std::string(), std::string("a\0b\xff\n", 5), std::string(200000, 'x')}) {
        PacServer server;
        server.start(snapshot, freePort());
        HttpReply reply = fetch("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/proxy.pac");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, snapshot);
    }
}

// start must throw PacServerError on a port already listened on, leave isRunning false, and accept
// stop afterwards.
TEST(PacServer, ATakenPortThrowsAndLeavesTheServerStopped) {
    TakenPort taken;
    PacServer server;
    EXPECT_THROW(server.start("x", taken.port), PacServerError);
    EXPECT_FALSE(server.isRunning());
    server.stop();
}

TEST(PacServer, ListensOn127001Only) {
    PacServer server;
    server.start("x", freePort());
    std::string port = std::to_string(server.port());
    EXPECT_EQ(fetch("GET", "http://127.0.0.1:" + port + "/proxy.pac").status, 200);
    // A server on every address would answer these too.
    std::vector<std::string> others = {"127.0.0.2", "[::1]"};
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (ifaddrs* i = interfaces; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            if (std::string(text) != "127.0.0.1") others.push_back(text);
        }
        freeifaddrs(interfaces);
    }
    for (const auto& host : others)
        EXPECT_EQ(fetch("GET", "http://" + host + ":" + port + "/proxy.pac").status, 0) << host;
}

TEST(PacServer, StopClosesThePortAndTheServerStaysStopped) {
    PacServer server;
    server.start("x", freePort());
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/proxy.pac";
    ASSERT_EQ(fetch("GET", url).status, 200);
    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(fetch("GET", url).status, 0);
    // A stopped server cannot be started again, even on the port it used.
    EXPECT_THROW(server.start("x", server.port()), PacServerError);
}

// Each request is answered with the listed status and then closed, none with an interim 100
// Continue. Upgrade requests get the PAC as a plain 200, a body announced on GET or POST is
// refused with 501, and a head that grows past the limit gets 431 without its end ever arriving.
TEST(PacServer, OddRequestsGetAnAnswerAndTheirConnectionsClose) {
    PacServer server({kShortTimeout});
    server.start("pac", freePort());
    // The length is given explicitly because the bytes include zeros that would end a C string.
    const std::string tlsHello("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\x00\x01\x02\x03", 16);
    struct Case { const char* name; std::string request; const char* status; };
    const Case cases[] = {
        {"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "501"},
        {"tls hello", tlsHello, "400"},
        {"garbage", std::string("\x00\xffhello there\r\n\r\n", 17), "400"},
        {"no version", "GET /proxy.pac\r\n\r\n", "400"},
        {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "505"},
        {"bad content-length", "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n", "400"},
        {"negative content-length", "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", "400"},
        {"two content-lengths", "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
        {"expect", "POST /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n", "501"},
        {"chunked", "POST /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", "501"},
        {"get with a body", "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n", "501"},
        {"websocket upgrade", "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "200"},
        {"h2c upgrade", "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n\r\n", "200"},
        {"oversized head", "GET /proxy.pac HTTP/1.1\r\nX: " + std::string(10000, 'a'), "431"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        const auto answer = client.untilClosed();
        ASSERT_TRUE(answer.has_value()) << "still open";
        EXPECT_TRUE(answer->starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << *answer;
        EXPECT_EQ(answer->find("100 Continue"), std::string::npos);
    }
}

// The idle client sends nothing and is closed with nothing received; the trickling client sends
// one byte every 50 ms and must be closed too. Its thread stops as soon as a send fails.
TEST(PacServer, IdleAndTricklingClientsAreClosedAfterTheRequestTimeout) {
    PacServer server({kShortTimeout});
    server.start("pac", freePort());
    Client idle(server.port());
    Client trickling(server.port());
    std::thread dripping([&] {
        for (char c : std::string("GET /proxy.pac HTTP/1.1\r\nX: ")) {
            if (trickling.send(std::string_view(&c, 1)) < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(idle.untilClosed(), "");
    EXPECT_TRUE(trickling.untilClosed().has_value());
    dripping.join();
    // A keep-alive client that asks nothing more is let go as well.
    Client keepAlive(server.port());
    keepAlive.send("GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto answer = keepAlive.untilClosed();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
}

// The announced length is exactly 100 MiB. The first client sends only the head and must get 501
// before any body; the second pushes 1 MiB chunks for up to 20 s, sleeping whenever the buffer is
// full, and must have fewer than 32 MiB accepted, so the body is not being read.
TEST(PacServer, ABodyIsRefusedUnreadAndAHugeOneIsNotTaken) {
    PacServer server({std::chrono::seconds(5)});
    server.start("pac", freePort());
    const std::string head = "POST /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n";
    {
        // The answer comes before the body.
        Client client(server.port());
        ASSERT_EQ(client.send(head), static_cast<long long>(head.size()));
        const auto answer = client.untilClosed();
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 501 ")) << *answer;
    }
    // A client that pushes all 100 MB gets only as far as the socket buffers go.
    Client client(server.port());
    client.send(head);
    const std::string chunk(1 << 20, 'x');
    long long taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken < 100LL << 20 && std::chrono::steady_clock::now() < deadline) {
        const long long n = client.send(chunk);
        if (n < 0) break;
        taken += n;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(taken, 32LL << 20);
}

// In a process of its own with few descriptors: idle clients beyond the
// server's share wait in the backlog and are served once the idle ones have
// been let go, and an accept that fails for want of descriptors is retried.
TEST(PacServerDescriptors, ServingGoesOnUnderALowDescriptorLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test style set above re-runs the test binary for the child, so the limit of 128
    // descriptors stays inside it. First, 60 idle clients sit beside the server and a fetch must
    // still be served. Then dup fills every free descriptor, one is given back for the waiting
    // client's socket, so the server's accept fails; once all are closed 300 ms later, the retried
    // accept must serve it.
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 128;
            setrlimit(RLIMIT_NOFILE, &limit);
            PacServer server({kShortTimeout});
            server.start("pac", freePort());
            auto served = [&] {
                // Allowed 10 s, far beyond the 400 ms timeout that lets idle connections go.
                Client client(server.port());
                client.send("GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
                const auto answer = client.untilClosed(10000);
                return answer && answer->starts_with("HTTP/1.1 200 OK");
            };

            std::vector<std::unique_ptr<Client>> idle;
            for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Client>(server.port()));
            if (!served()) {
                std::fprintf(stderr, "not served beside idle clients\n");
                std::exit(1);
            }
            idle.clear();

            // Every descriptor taken but one, which the client's socket takes:
            // the server cannot accept it until the others are given back.
            std::vector<int> taken;
            for (int fd; (fd = dup(2)) >= 0;) taken.push_back(fd);
            close(taken.back());
            taken.pop_back();
            Client waiting(server.port());
            waiting.send("GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (int fd : taken) close(fd);
            const auto answer = waiting.untilClosed(10000);
            if (!answer || !answer->starts_with("HTTP/1.1 200 OK")) {
                std::fprintf(stderr, "not served after the descriptors came back\n");
                std::exit(1);
            }
            std::exit(served() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// Long enough never to fire during the tests below, so only the behaviour under test closes a
// connection.
constexpr std::chrono::seconds kLongTimeout{60};
// Ends with Connection: close, so statusOf and untilClosed see the server close after one answer.
const std::string kFetch = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
// Without Connection: close, an HTTP/1.1 connection stays open after the answer.
const std::string kKeptAliveFetch = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

}  // namespace

// Each request is sent whole, then once for every split point: the first part goes out,
// readByServer waits until the server has consumed it, and only then the rest follows, so the
// parser sees the two parts in separate reads. A request of n bytes thus opens n - 1 more
// connections.
TEST(PacServer, AHeadGetsTheSameAnswerWhereverTheNetworkSplitsIt) {
    PacServer server({kLongTimeout});
    server.start("pac", freePort());
    struct Case { const char* name; std::string request; const char* status; };
    // Leading empty lines, bare line feeds and a tab inside a value are accepted; NUL, other
    // control bytes, DEL or a lone CR in the line or a value, a blank before the colon and a
    // folded value each get 400. The s suffix keeps the embedded NULs in the string.
    const Case cases[] = {
        {"plain", kFetch, "200"},
        {"leading empty lines", "\r\n\r\n" + kFetch, "200"},
        {"bare line feeds", "GET /proxy.pac HTTP/1.1\nHost: localhost\nConnection: close\n\n", "200"},
        {"a tab inside a value", "GET /proxy.pac HTTP/1.1\r\nHost: localhost\r\nX: a\tb\r\nConnection: close\r\n\r\n", "200"},
        {"HTTP/1.0 without Host", "GET /proxy.pac HTTP/1.0\r\n\r\n", "200"},
        {"NUL in the target", "GET /proxy.pac\0x HTTP/1.1\r\nHost: localhost\r\n\r\n"s, "400"},
        {"a control byte in the target", "GET /proxy.pac?\x01 HTTP/1.1\r\nHost: localhost\r\n\r\n", "400"},
        {"a tab in the request line", "GET\t/proxy.pac HTTP/1.1\r\nHost: localhost\r\n\r\n", "400"},
        {"NUL in a value", "GET /proxy.pac HTTP/1.1\r\nHost: localhost\r\nX: a\0b\r\n\r\n"s, "400"},
        {"an escape in a value", "GET /proxy.pac HTTP/1.1\r\nHost: localhost\r\nX: \x1b[1m\r\n\r\n", "400"},
        {"DEL in a value", "GET /proxy.pac HTTP/1.1\r\nHost: localhost\r\nX: a\x7f\r\n\r\n", "400"},
        {"a CR inside a value", "GET /proxy.pac HTTP/1.1\r\nHost: localhost\r\nX: a\rb\r\n\r\n", "400"},
        {"a blank before the colon", "GET /proxy.pac HTTP/1.1\r\nHost : localhost\r\n\r\n", "400"},
        {"a folded value", "GET /proxy.pac HTTP/1.1\r\nHost: localhost\r\nX: a\r\n b\r\n\r\n", "400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusOf(server.port(), c.request), c.status);
        for (std::size_t split = 1; split < c.request.size(); ++split) {
            SCOPED_TRACE(split);
            Client client(server.port());
            client.send(std::string_view(c.request).substr(0, split));
            ASSERT_TRUE(client.readByServer());
            client.send(std::string_view(c.request).substr(split));
            const auto answer = client.untilClosed();
            ASSERT_TRUE(answer.has_value()) << "still open";
            // "HTTP/1.1 " plus the three-digit code makes the 12 characters compared.
            EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 "s + c.status);
        }
    }
}

TEST(PacServer, OnlyLoopbackNamesAreAnsweredAndHTTP11NeedsOne) {
    PacServer server({kLongTimeout});
    server.start("pac", freePort());
    const std::string port = std::to_string(server.port());
    struct Case { std::string request; const char* status; };
    const auto get = [](const std::string& hostLines, const char* version = "HTTP/1.1") {
        return "GET /proxy.pac " + std::string(version) + "\r\n" + hostLines + "Connection: close\r\n\r\n";
    };
    const Case cases[] = {
        {get("Host: 127.0.0.1\r\n"), "200"},
        {get("Host: 127.0.0.1:" + port + "\r\n"), "200"},
        {get("Host: localhost\r\n"), "200"},
        {get("Host: LocalHost:80\r\n"), "200"},
        {get("Host: [::1]\r\n"), "200"},
        {get("Host: [::1]:" + port + "\r\n"), "200"},
        {get("Host:   localhost  \r\n"), "200"},
        {get("", "HTTP/1.0"), "200"},
        {get("Host: localhost\r\n", "HTTP/1.0"), "200"},
        {"GET http://localhost:" + port + "/proxy.pac HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "200"},
        // A page of another site whose name now resolves to this machine.
        {get("Host: attacker.example\r\n"), "421"},
        {get("Host: attacker.example:" + port + "\r\n"), "421"},
        {get("Host: attacker.example\r\n", "HTTP/1.0"), "421"},
        {get("Host: localhost.attacker.example\r\n"), "421"},
        {get("Host: 127.0.0.1.attacker.example\r\n"), "421"},
        {get("Host: 127.0.0.2\r\n"), "421"},
        {get("Host: 127.1\r\n"), "421"},
        {get("Host: user@localhost\r\n"), "421"},
        {get("Host: localhost:http\r\n"), "421"},
        {get("Host: localhost:\r\n"), "421"},
        {get("Host: [::1]x\r\n"), "421"},
        {get("Host: \r\n"), "421"},
        {"GET http://attacker.example/proxy.pac HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "421"},
        // HTTP/1.1 needs exactly one Host.
        {get(""), "400"},
        {get("Host: localhost\r\nHost: localhost\r\n"), "400"},
        {get("Host: localhost\r\nHost: localhost\r\n", "HTTP/1.0"), "400"},
    };
    for (const auto& c : cases) EXPECT_EQ(statusOf(server.port(), c.request), c.status) << c.request;
}

TEST(PacServer, AHeadOf8KiBIsTakenAndOneByteMoreIsRefused) {
    PacServer server({kLongTimeout});
    server.start("pac", freePort());
    for (const auto& [size, status] : {std::pair{8192u, "200"}, std::pair{8193u, "431"}}) {
        // Builds a request of exactly the given size: kFetch without its final line break, a
        // padding header, enough p's, then "\r\n\r\n". The p count is the size minus the prefix
        // length minus 4, so the head is 8192 bytes and accepted, or 8193 and refused with 431.
        std::string request = kFetch.substr(0, kFetch.size() - 2) + "X-Padding: ";
        request += std::string(size - request.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_EQ(request.size(), size);
        EXPECT_EQ(statusOf(server.port(), request), status) << size;
    }
}

// answer() splits the three kept-alive replies by their Content-Length; each must carry an
// HTTP/1.1 status line, a keep-alive header and the three-byte body.
TEST(PacServer, HTTP10ClientsThatAskForKeepAliveGetIt) {
    PacServer server({kLongTimeout});
    server.start("pac", freePort());
    Client client(server.port());
    for (int request = 0; request < 3; ++request) {
        client.send("GET /proxy.pac HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
        const auto answer = client.answer();
        ASSERT_TRUE(answer.has_value()) << request;
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
        EXPECT_NE(answer->find("\r\nConnection: keep-alive\r\n"), std::string::npos) << *answer;
        EXPECT_TRUE(answer->ends_with("\r\n\r\npac")) << *answer;
    }
    // Without the wish, the answer closes the connection.
    client.send("GET /proxy.pac HTTP/1.0\r\n\r\n");
    const auto last = client.untilClosed();
    ASSERT_TRUE(last.has_value());
    EXPECT_NE(last->find("\r\nConnection: close\r\n"), std::string::npos) << *last;
}

TEST(PacServer, AConnectionServesALimitedNumberOfRequestsForALimitedTime) {
    {
        // With a limit of three requests, the third answer announces Connection: close and the
        // server then closes with nothing more.
        PacServer server({.requestTimeout = kLongTimeout, .maximumRequests = 3});
        server.start("pac", freePort());
        Client client(server.port());
        for (int request = 1; request <= 3; ++request) {
            client.send(kKeptAliveFetch);
            const auto answer = client.answer();
            ASSERT_TRUE(answer.has_value()) << request;
            EXPECT_EQ(answer->find("Connection: close") != std::string::npos, request == 3) << *answer;
        }
        EXPECT_EQ(client.untilClosed(), "");
    }
    // A client that keeps asking is let go all the same once its time is up.
    PacServer server({.requestTimeout = kLongTimeout, .maximumConnectionTime = std::chrono::milliseconds(300)});
    server.start("pac", freePort());
    Client client(server.port());
    bool closing = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closing && std::chrono::steady_clock::now() < giveUp) {
        client.send(kKeptAliveFetch);
        const auto answer = client.answer();
        ASSERT_TRUE(answer.has_value());
        closing = answer->find("Connection: close") != std::string::npos;
    }
    EXPECT_TRUE(closing);
    EXPECT_EQ(client.untilClosed(), "");
}

// Every slot of a small server held by clients of one kind: a fetch is still
// answered, long before the request time-out could free a slot.
TEST(PacServer, NoKindOfClientCanKeepAFetchWaiting) {
    // Four slots, filled in each case by one kind of client before a fetch arrives. readByServer
    // is checked only for the first four, since later clients wait unaccepted in the backlog. In
    // the last case the 16 MiB snapshot is never read by its holders, so the server cannot finish
    // writing to them. The fetch must still get the whole snapshot within 10 s, while the request
    // timeout is 60 s.
    constexpr std::size_t kSlots = 4;
    struct Case { const char* name; std::size_t snapshotSize; std::string holding; std::size_t holders; };
    const Case cases[] = {
        {"silent clients", 3, "", kSlots},
        {"silent clients and a backlog of more", 3, "", kSlots * 16},
        {"clients that trickle their heads", 3, "GET /proxy.pac HTTP/1.1\r\nX-", kSlots},
        {"kept-alive clients", 3, kKeptAliveFetch, kSlots},
        {"clients that never read their answer", 16 << 20, kKeptAliveFetch, kSlots},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string snapshot(c.snapshotSize, 'p');
        PacServer server({.requestTimeout = kLongTimeout, .maximumConnections = kSlots});
        server.start(snapshot, freePort());
        std::vector<std::unique_ptr<Client>> holders;
        for (std::size_t i = 0; i < c.holders; ++i) {
            holders.push_back(std::make_unique<Client>(server.port()));
            holders.back()->send(c.holding);
            ASSERT_TRUE(i >= kSlots || holders.back()->readByServer());
        }
        Client fetching(server.port());
        fetching.send(kFetch);
        const auto answer = fetching.untilClosed(10000);
        if (!answer) {
            ADD_FAILURE() << "no answer";
            continue;
        }
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_TRUE(answer->ends_with("\r\n\r\n" + snapshot));
    }
}

// A newcomer to a full server takes the slot of the kept-alive connection
// that has rested longest, not that of an older client still asking.
TEST(PacServer, AFetchToAFullServerClosesTheKeptAliveConnectionRestingLongest) {
    // One client holds a slot with an unfinished head; three others each get one answer and rest.
    // After the first asks again the second has rested longest, and the fetch must close exactly
    // that one: the other two keep being served, and the unfinished head is completed and
    // answered.
    PacServer server({.requestTimeout = kLongTimeout, .maximumConnections = 4});
    server.start("pac", freePort());
    Client asking(server.port());
    asking.send("GET /proxy.pac HTTP/1.1\r\n");
    ASSERT_TRUE(asking.readByServer());
    std::vector<std::unique_ptr<Client>> resting;
    for (int i = 0; i < 3; ++i) {
        resting.push_back(std::make_unique<Client>(server.port()));
        resting.back()->send(kKeptAliveFetch);
        ASSERT_TRUE(resting.back()->answer().has_value()) << i;
    }
    // The first asks again: the second has rested longest now.
    resting[0]->send(kKeptAliveFetch);
    ASSERT_TRUE(resting[0]->answer().has_value());

    Client fetching(server.port());
    fetching.send(kFetch);
    const auto answer = fetching.untilClosed(10000);
    ASSERT_TRUE(answer.has_value()) << "no answer";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(resting[1]->untilClosed(10000), "");
    for (int i : {0, 2}) {
        resting[i]->send(kKeptAliveFetch);
        const auto again = resting[i]->answer();
        ASSERT_TRUE(again.has_value()) << i;
        EXPECT_TRUE(again->starts_with("HTTP/1.1 200 OK\r\n")) << i;
    }
    asking.send("Host: localhost\r\n\r\n");
    const auto asked = asking.answer();
    ASSERT_TRUE(asked.has_value());
    EXPECT_TRUE(asked->starts_with("HTTP/1.1 200 OK\r\n"));
}

// In a process of its own: the descriptor limit is the whole process's.
TEST(PacServerDescriptors, AFailedWaitEndsTheServerWithAnErrorLine) {
    // The death-test style re-runs the binary, so this runs in a child process. failServerWait is
    // given the port and a check that the server has stopped; afterwards the recorded log must
    // hold exactly one Error line naming the address, the port and the failed poll, and stop must
    // still leave the server stopped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ProxyTestBundle t;
            PacServer server;
            server.start("pac", freePort());
            if (!failServerWait(server.port(), [&] { return !server.isRunning(); })) {
                std::fprintf(stderr, "still running\n");
                std::exit(1);
            }
            const auto entries = t.log.entries();
            const std::string line = "PAC server on 127.0.0.1:" + std::to_string(server.port()) +
                                     " stopped: poll: Invalid argument";
            if (entries != std::vector<TypedLogRecorder::Entry>{{SystemLog::Type::Error, line}}) {
                for (const auto& [type, text] : entries) std::fprintf(stderr, "logged: %s\n", text.c_str());
                std::exit(1);
            }
            server.stop();
            std::exit(server.isRunning() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
