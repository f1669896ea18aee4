#pragma once

// What the proxy tests share: a test bundle whose helper tool and
// administrator runner are recording fixtures, and a system-log recorder that
// keeps each line's type.
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "HttpClient.h"
#include "TestEnvironment.h"
#include "quillon/core/Logger.h"
#include "quillon/core/SystemLog.h"

namespace quillon::test {

using Call = std::vector<std::string>;

// A PAC text of this process only: tests running side by side draw from the
// same 31 ports, so a port that one test let go may soon serve another's text.
inline std::string pacOfThisProcess() {
    return "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1087\"; } // " +
           std::to_string(getpid()) + "\n";
}

// The URL answers with exactly this body.
inline bool serves(const std::string& url, const std::string& body) {
    HttpReply reply = fetch("GET", url);
    return reply.status == 200 && reply.body == body;
}

// Holds 127.0.0.1:port, waiting while another test's server has it.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        // As the server's own socket does, so that a closed connection's TIME_WAIT does not count.
        int reuse = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bound_ = waitUntil([&] {
            return bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 1) == 0;
        });
    }
    ~PortBlocker() { close(fd_); }
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

class TypedLogRecorder {
public:
    using Entry = std::pair<SystemLog::Type, std::string>;
    TypedLogRecorder() {
        SystemLog::setSink([this](SystemLog::Type type, std::string_view line) {
            std::lock_guard lock(mutex_);
            entries_.emplace_back(type, std::string(line));
        });
    }
    ~TypedLogRecorder() { SystemLog::setSink({}); }
    // Every line handed to the logger so far, in order.
    std::vector<Entry> entries() const {
        Logger::flush();
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void clear() {
        Logger::flush();
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        for (auto& e : entries()) n += e.second == line;
        return n;
    }
    std::size_t countPrefix(const std::string& prefix) const {
        std::size_t n = 0;
        for (auto& e : entries()) n += e.second.rfind(prefix, 0) == 0;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A temporary HOME and a test bundle whose system support folder is temporary.
struct ProxyTestBundle {
    TempEnvironment env;
    TestBundle bundle{env.root()};
    TypedLogRecorder log;

    ProxyTestBundle() {
        bundle.setInfo("QuillonSystemSupportDirectory", (env.root() / "libexec").string());
        // Once per process: a second set-up would double every line.
        static std::once_flag once;
        std::call_once(once, [] { Logger::setupLogger(); });
    }
    std::filesystem::path helper() const { return env.root() / "libexec/QuillonTest/proxy_conf_helper"; }
    // Puts a fixture where the helper tool is looked for.
    void installHelper(const std::string& fixtureName) {
        std::filesystem::create_directories(helper().parent_path());
        std::filesystem::copy_file(fixture(fixtureName), helper(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::vector<Call> helperCalls() const { return recordedCalls(helper()); }
};

}  // namespace quillon::test
