// The link of the running program: only the page process that the program
// started gets in.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "ProgramHarness.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json configFor(const std::string& page, int port) {
    return {{"main", "public/" + page + "?port=" + std::to_string(port)}, {"window", json::object()}};
}

// A process of the same user on the program's socket, speaking the link's
// frames (length, kind, what follows) as anyone could: whether the app
// answers a call.
bool answersAnOutsideCall(const fs::path& socketPath, const std::optional<std::string>& secret) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, socketPath.c_str(), sizeof where.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return false;
    }
    auto frame = [](char kind, const std::string& body) {
        const std::uint32_t length = static_cast<std::uint32_t>(body.size() + 1);
        std::string bytes;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
        bytes.push_back(kind);
        return bytes + body;
    };
    std::string bytes;
    if (secret) bytes += frame(1, *secret);
    // A call of serial 1: the dock's badge.
    bytes += frame(3, std::string("\x01\x00\x00\x00", 4) + "\x0a" + "dock.badge" + "{}");
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Any answer at all; none once the app closed the connection.
    const timeval bound{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char reply[256];
    const WaitNote note("the link's answer or close");
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    const int problem = errno;
    ::close(fd);
    if (n < 0 && (problem == EAGAIN || problem == EWOULDBLOCK))
        ADD_FAILURE() << "the link neither answered nor closed an outside connection within 20 s";
    return n > 0;
}

TEST(LinkE2E, AnOutsideProcessIsRefused) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("crash.html", program.reports().port()).dump());
    program.captureSystemLog();
    program.start();
    // The program's own page process got in.
    ASSERT_TRUE(program.reports().waitFor("loaded", 1, 30000)) << program.output();
    EXPECT_EQ(program.reports().values("loaded").front(), "object");
    const fs::path socketPath = program.linkSocket();
    ASSERT_TRUE(fs::exists(socketPath)) << socketPath;

    // As a peer of the private bus protocol, which the link once spoke.
    const std::string address = "unix:path=" + socketPath.string();
    std::string refused;
    GDBusConnection* bus = connectWithin(address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, 10000, refused);
    if (bus) {
        GVariant* reply = g_dbus_connection_call_sync(bus, nullptr, "/app/quillon/Link", "app.quillon.Link", "Call",
                                                      g_variant_new("(ss)", "dock.badge", "{}"), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        EXPECT_EQ(reply, nullptr) << "an outside process's call was answered";
        if (reply) g_variant_unref(reply);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    // With the link's frames: without a secret, and with a made-up one.
    EXPECT_FALSE(answersAnOutsideCall(socketPath, std::nullopt));
    EXPECT_FALSE(answersAnOutsideCall(socketPath, std::string(64, 'a')));
    // The first refusal is logged in full; the later ones are counted once a
    // minute, not a line each.
    EXPECT_TRUE(waitUntil([&] {
        return readFile(program.systemLog()).find("Refused a connection to the page link") != std::string::npos;
    })) << readFile(program.systemLog());
    EXPECT_TRUE(program.program()->running());
}

}  // namespace
}  // namespace quillon::test
