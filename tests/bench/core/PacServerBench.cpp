// Requests per second of the PAC server on loopback, beside nginx serving the
// same file from the same run, as a ratio. Each benchmark thread keeps one
// HTTP/1.1 keep-alive connection and sends GET /proxy.pac, one request at a time.
//
// nginx runs as a non-daemon child on a temporary configuration and port with
// one worker process, as the PAC server serves from one thread.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "TestEnvironment.h"
#include "quillon/core/PacServer.h"
#include "quillon/core/Process.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// A PAC text of a realistic size: a few dozen direct rules and the proxy.
std::string pacText() {
    std::string pac = "function FindProxyForURL(url, host) {\n";
    for (int i = 0; i < 60; ++i)
        pac += "  if (dnsDomainIs(host, \".domain" + std::to_string(i) + ".example\")) return \"DIRECT\";\n";
    pac += "  if (isPlainHostName(host) || isInNet(host, \"10.0.0.0\", \"255.0.0.0\")) return \"DIRECT\";\n";
    pac += "  return \"PROXY 127.0.0.1:1087; SOCKS5 127.0.0.1:1087; DIRECT\";\n}\n";
    return pac;
}

std::uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

int connectTo(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One keep-alive connection that fetches the PAC file and checks the answer.
class Connection {
public:
    Connection(std::uint16_t port, std::size_t expectedBody) : fd_(connectTo(port)), expected_(expectedBody) {}
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool get() {
        static const std::string request = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        if (buffer_.compare(0, 12, "HTTP/1.1 200") != 0) return false;
        auto length = buffer_.find("Content-Length: ");
        if (length == std::string::npos || length > headerEnd) length = buffer_.find("content-length: ");
        if (length == std::string::npos || length > headerEnd) return false;
        std::size_t body = std::strtoull(buffer_.c_str() + length + 16, nullptr, 10);
        if (body != expected_) return false;
        std::size_t total = headerEnd + 4 + body;
        while (buffer_.size() < total)
            if (!fill()) return false;
        buffer_.erase(0, total);
        return true;
    }

private:
    bool fill() {
        char chunk[16384];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::size_t expected_;
    std::string buffer_;
};

// Both servers, started once for the whole run.
struct Servers {
    std::string pac = pacText();
    TempEnvironment env;
    PacServer pacServer;
    std::shared_ptr<Process> nginx;
    std::uint16_t nginxPort = 0;
    std::string failure;

    Servers() {
        pacServer.start(pac, freePort());

        fs::path root = env.root() / "nginx";
        fs::create_directories(root / "html");
        writeFile(root / "html/proxy.pac", pac);
        nginxPort = freePort();
        writeFile(root / "nginx.conf",
                  "daemon off;\n" +
                  // Run as root, nginx would hand its workers to an account that cannot read the temporary folder.
                  std::string(geteuid() == 0 ? "user root;\n" : "") +
                  "worker_processes 1;\n"
                  "pid " + (root / "nginx.pid").string() + ";\n"
                  "error_log " + (root / "error.log").string() + " warn;\n"
                  "events { worker_connections 1024; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path " + (root / "tmp").string() + ";\n"
                  "  proxy_temp_path " + (root / "tmp").string() + ";\n"
                  "  fastcgi_temp_path " + (root / "tmp").string() + ";\n"
                  "  uwsgi_temp_path " + (root / "tmp").string() + ";\n"
                  "  scgi_temp_path " + (root / "tmp").string() + ";\n"
                  "  keepalive_requests 1000000;\n"
                  "  server {\n"
                  "    listen 127.0.0.1:" + std::to_string(nginxPort) + ";\n"
                  "    root " + (root / "html").string() + ";\n"
                  "    location = /proxy.pac { default_type application/x-ns-proxy-autoconfig; }\n"
                  "  }\n"
                  "}\n");
        if (!fs::exists(kNginx)) {
            failure = "nginx is not installed (scripts/setup installs it)";
            return;
        }
        nginx = Process::create();
        nginx->setLaunchPath(kNginx);
        nginx->setArguments({"-p", root.string(), "-e", (root / "error.log").string(), "-c",
                             (root / "nginx.conf").string()});
        nginx->setStandardOutput(Process::Stream::Null);
        nginx->setStandardError(Process::Stream::Null);
        try {
            nginx->launch();
        } catch (const std::exception& e) {
            failure = std::string("nginx did not start: ") + e.what();
            nginx.reset();
            return;
        }
        if (!waitUntil([&] { return Connection(nginxPort, pac.size()).get() || !nginx->isRunning(); }) ||
            !nginx->isRunning())
            failure = "nginx did not answer: " + readFile(root / "error.log");
    }

    ~Servers() {
        if (nginx) {
            nginx->terminate();
            nginx->waitUntilExit();
        }
        pacServer.stop();
    }
};

Servers* servers = nullptr;

void load(benchmark::State& state, bool viaNginx) {
    if (viaNginx && !servers->failure.empty()) {
        state.SkipWithError(servers->failure.c_str());
        return;
    }
    Connection connection(viaNginx ? servers->nginxPort : servers->pacServer.port(), servers->pac.size());
    if (!connection.ok()) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        if (!connection.get()) {
            state.SkipWithError("bad answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Prints as usual and keeps each run's requests per second for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
public:
    RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> rates;
    // The rate of the run named "<prefix>...threads:<n>"; 0 when it did not run.
    double rate(const std::string& prefix, int threads) const {
        std::string suffix = "threads:" + std::to_string(threads);
        for (const auto& [name, value] : rates)
            if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return value;
        return 0;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (!run.error_occurred && it != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates[run.benchmark_name()] = it->second.value;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Servers running;
    servers = &running;

    const int threadCounts[] = {1, 4, 16};
    // Interleaved, so that both servers see the same machine state.
    for (int threads : threadCounts) {
        benchmark::RegisterBenchmark("PacServer", [](benchmark::State& s) { load(s, false); })
            ->Threads(threads)->UseRealTime()->MinTime(1.0);
        benchmark::RegisterBenchmark("nginx", [](benchmark::State& s) { load(s, true); })
            ->Threads(threads)->UseRealTime()->MinTime(1.0);
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nPAC server / nginx, requests per second (%zu-byte PAC file, keep-alive):\n", running.pac.size());
    for (int threads : threadCounts) {
        double pac = reporter.rate("PacServer/", threads), ref = reporter.rate("nginx/", threads);
        if (pac <= 0 || ref <= 0) continue;
        std::printf("  %2d connections: %9.0f / %9.0f = %.2f\n", threads, pac, ref, pac / ref);
    }
    benchmark::Shutdown();
    return 0;
}
