#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HttpClient.h"
#include "quillon/core/PacServer.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// Holds a loopback port open so that a server cannot listen on it.
struct TakenPort {
    int fd = -1;
    std::uint16_t port = 0;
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

}  // namespace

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
        {"GET", "/", 501, ""},
        {"GET", "/proxy.pac/more", 501, ""},
        {"GET", "/other.pac", 501, ""},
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
    std::string head = rawExchange(server.port(), "HEAD /proxy.pac HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(pac.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
    std::string get = rawExchange(server.port(), "GET /proxy.pac HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(get.substr(get.size() - pac.size()), pac);
}

TEST(PacServer, ServesEmptyAndBinarySnapshotsExactly) {
    for (std::string snapshot : {std::string(), std::string("a\0b\xff\n", 5), std::string(200000, 'x')}) {
        PacServer server;
        server.start(snapshot, freePort());
        HttpReply reply = fetch("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/proxy.pac");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, snapshot);
    }
}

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
    EXPECT_THROW(server.start("x", server.port()), PacServerError);
}
