// The PAC server on loopback beside nginx serving the same file, both from the
// same run:
// - requests per second, as a ratio, for clients that keep their connection
//   (HTTP/1.1, and HTTP/1.0 asking for keep-alive) and for clients that open a
//   new connection for each request (HTTP/1.0), one request at a time each;
// - how long a fetch of the PAC file waits while other local clients try to
//   keep it from being served: kept-alive clients that ask every 4 s, silent
//   clients that reconnect at once when closed (with and without a backlog of
//   more behind them), and clients that trickle their heads at 1 byte/s.
//
// nginx runs as a non-daemon child on a temporary configuration and port with
// one worker process, as the PAC server serves from one thread, and with the
// same bounds for a kept-alive connection (1,000 requests, 60 s).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "quillon/core/PacServer.h"
#include "quillon/core/Process.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Servers checks this path before launching, and a missing binary only records a failure that
// skips the nginx side.
constexpr const char* kNginx = "/usr/sbin/nginx";

// A PAC text of a realistic size: a few dozen direct rules and the proxy.
std::string pacText() {
    // 60 dnsDomainIs rules plus two fixed lines; both servers serve exactly this text, and Fetcher
    // checks each Content-Length against its size.
    std::string pac = "function FindProxyForURL(url, host) {\n";
    for (int i = 0; i < 60; ++i)
        pac += "  if (dnsDomainIs(host, \".domain" + std::to_string(i) + ".example\")) return \"DIRECT\";\n";
    pac += "  if (isPlainHostName(host) || isInNet(host, \"10.0.0.0\", \"255.0.0.0\")) return \"DIRECT\";\n";
    pac += "  return \"PROXY 127.0.0.1:1087; SOCKS5 127.0.0.1:1087; DIRECT\";\n}\n";
    return pac;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Binding to port 0 lets the kernel pick an unused port; getsockname reads it back before the
// socket is closed, so the port is only known to be free at that moment.
std::uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Blocking connect with Nagle's algorithm off, so each small request leaves at once; returns -1
// after closing the socket when the connect fails.
int connectTo(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// How a benchmark client asks.
enum class Asking { KeepAlive11, KeepAlive10, NewConnection10 };

// Only NewConnection10 carries no keep-alive signal: HTTP/1.1 keeps the connection by default, and
// the HTTP/1.0 variant asks for it by header.
const char* requestFor(Asking asking) {
    switch (asking) {
    case Asking::KeepAlive11: return "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    case Asking::KeepAlive10: return "GET /proxy.pac HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    case Asking::NewConnection10: return "GET /proxy.pac HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    }
    return "";
}

// A client that fetches the PAC file, one request at a time, and checks each answer.
class Fetcher {
public:
    // keepAlive_ is false only for NewConnection10, and then get closes after every answer.
    Fetcher(std::uint16_t port, std::size_t expectedBody, Asking asking)
        : port_(port), expected_(expectedBody), request_(requestFor(asking)),
          keepAlive_(asking != Asking::NewConnection10) {}
    ~Fetcher() { disconnect(); }

    // Connects lazily, sends one request, reads until the header ends, checks the status, the
    // Content-Length and the body, then erases exactly one response, so any bytes after it stay
    // for the next call. E.g. with the header ending at 120 and a body of 3000 bytes, total is
    // 3124. Any mismatch returns false and keeps the connection.
    bool get() {
        if (fd_ < 0 && (fd_ = connectTo(port_)) < 0) return false;
        if (send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))
            return false;
        std::size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        // Any other status line, HTTP/1.0 200 included, counts as a bad answer.
        if (buffer_.compare(0, 12, "HTTP/1.1 200") != 0) return false;
        const bool closing = header(headerEnd, "connection: close");
        auto length = findHeader(headerEnd, "content-length: ");
        if (length == std::string::npos) return false;
        // 16 is the length of "content-length: ", so strtoull starts at the digits.
        std::size_t body = std::strtoull(buffer_.c_str() + length + 16, nullptr, 10);
        if (body != expected_) return false;
        std::size_t total = headerEnd + 4 + body;
        while (buffer_.size() < total)
            if (!fill()) return false;
        buffer_.erase(0, total);
        // Kept-alive connections end after their bound of requests: the next get opens another.
        if (!keepAlive_ || closing) disconnect();
        return true;
    }

private:
    // Case-insensitive search bounded to the header; only the buffer's characters are lowered, so
    // lowerName must already be lowercase. It matches anywhere in the header, not only at the
    // start of a line. Returns the offset or npos.
    std::size_t findHeader(std::size_t headerEnd, std::string_view lowerName) const {
        auto it = std::search(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(headerEnd),
                              lowerName.begin(), lowerName.end(),
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
        return it == buffer_.begin() + static_cast<std::ptrdiff_t>(headerEnd) ? std::string::npos
                                                                            : static_cast<std::size_t>(it - buffer_.begin());
    }
    bool header(std::size_t headerEnd, std::string_view lowerLine) const {
        return findHeader(headerEnd, lowerLine) != std::string::npos;
    }
    // One recv of at most 16 KiB; false both when the peer closed (0) and on an error.
    bool fill() {
        char chunk[16384];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // The buffer is cleared too, so bytes left from the old connection are never parsed as the
    // next response.
    void disconnect() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    std::uint16_t port_;
    std::size_t expected_;
    std::string request_;
    bool keepAlive_;
    int fd_ = -1;
    std::string buffer_;
};

// Both servers, started once for the whole run.
struct Servers {
    // pac is declared first, so it is built before the constructor body hands it to both servers.
    std::string pac = pacText();
    TempEnvironment env;
    PacServer pacServer;
    std::shared_ptr<Process> nginx;
    std::uint16_t nginxPort = 0;
    std::string failure;

    // The PAC server starts before nginx is checked, so the PAC server's benchmarks run even when
    // nginx is absent; an empty failure means nginx answered a fetch.
    Servers() {
        pacServer.start(pac, freePort());

        fs::path root = env.root() / "nginx";
        fs::create_directories(root / "html");
        writeFile(root / "html/proxy.pac", pac);
        nginxPort = freePort();
        // One worker and the same keep-alive bounds as the PAC server, with every temporary path
        // under root, so nginx writes nothing outside the temporary folder.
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
                  "  keepalive_requests 1000;\n"
                  "  keepalive_time 60s;\n"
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
        // -p sets the prefix, -e the error log and -c the configuration written above.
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
        // Polls with a full fetch until one succeeds or nginx has exited; the isRunning check
        // after it tells those two outcomes apart, and either failure carries nginx's error log.
        if (!waitUntil([&] {
                return Fetcher(nginxPort, pac.size(), Asking::KeepAlive11).get() || !nginx->isRunning();
            }) ||
            !nginx->isRunning())
            failure = "nginx did not answer: " + readFile(root / "error.log");
    }

    // nginx is terminated and reaped before the PAC server stops.
    ~Servers() {
        if (nginx) {
            nginx->terminate();
            nginx->waitUntilExit();
        }
        pacServer.stop();
    }
};

// Set by main before any benchmark runs; load, measureRates and measureAttackWaits dereference it
// without a null check.
Servers* servers = nullptr;

// With Threads(n) each thread runs this with its own Fetcher, so n clients each keep their own
// connection, one request at a time.
void load(benchmark::State& state, bool viaNginx, Asking asking) {
    if (viaNginx && !servers->failure.empty()) {
        state.SkipWithError(servers->failure.c_str());
        return;
    }
    // A skipped nginx run never reaches here, so the nginx port used is one that answered during
    // setup.
    Fetcher fetcher(viaNginx ? servers->nginxPort : servers->pacServer.port(), servers->pac.size(), asking);
    for (auto _ : state) {
        if (!fetcher.get()) {
            state.SkipWithError("bad answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Prints as usual and keeps each benchmark's requests per second for the
// ratio: the median of its repetitions when it was repeated
// (--benchmark_repetitions, worth it on a busy machine).
class RateReporter : public benchmark::ConsoleReporter {
public:
    // Tabular output when stdout is not a terminal.
    RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    // rates holds per-iteration runs and medians holds the median aggregates, both keyed by the
    // full run name.
    std::map<std::string, double> rates, medians;
    // The rate of the benchmark named "<prefix>...threads:<n>"; 0 when it did not run.
    double rate(const std::string& prefix, int threads) const {
        // Medians are searched first, so a repeated benchmark gives its median and a single run
        // its own rate. The name must start with prefix and end with "threads:<n>"; "threads:16"
        // does not end with "threads:1", so the counts stay apart.
        std::string suffix = "threads:" + std::to_string(threads);
        for (const auto* kept : {&medians, &rates})
            for (const auto& [name, value] : *kept)
                if (name.rfind(prefix, 0) == 0 && name.ends_with(suffix)) return value;
        return 0;
    }
    // Skips runs that failed or have no items_per_second counter; a later run with the same name
    // overwrites the earlier value.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (run.error_occurred || it == run.counters.end()) continue;
            if (run.run_type == Run::RT_Iteration) rates[run.run_name.str()] = it->second.value;
            else if (run.aggregate_name == "median") medians[run.run_name.str()] = it->second.value;
        }
    }
};

// ---- Clients that try to keep the PAC file from others ----

enum class Attack { KeptAlive, Silent, Trickling };

struct AttackPlan {
    const char* name;
    Attack kind;
    int clients;
};

// Holds `clients` connections to the port in a thread of its own and
// reconnects each at once when the server closes it.
class Attacker {
public:
    // thread_ is declared last, so port_, plan_, stop_ and connected_ are initialized before run
    // starts on the new thread.
    Attacker(std::uint16_t port, AttackPlan plan) : port_(port), plan_(plan), thread_([this] { run(); }) {}
    // run checks stop_ at least every 20 ms, the poll time-out, then closes its sockets before
    // join returns.
    ~Attacker() {
        stop_ = true;
        thread_.join();
    }
    // Read from the benchmark thread while run updates it, hence the atomic.
    int connected() const { return connected_; }

private:
    // A freshly reset peer has next at the clock's epoch, so it acts at its first chance once
    // connected.
    struct Peer {
        int fd = -1;
        bool connected = false;
        Clock::time_point next;  // the next reconnection, request or byte
        std::size_t trickled = 0;
    };

    // Closes the old socket and uncounts it if it was counted, then starts a non-blocking connect.
    // Immediate success counts at once; EINPROGRESS leaves it pending until run sees POLLOUT; any
    // other error, or no socket, retries after 10 ms.
    void open(Peer& peer, Clock::time_point now) {
        if (peer.fd >= 0) {
            close(peer.fd);
            if (peer.connected) --connected_;
        }
        peer = {};
        peer.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port_);
        if (peer.fd < 0) {
            peer.next = now + std::chrono::milliseconds(10);
            return;
        }
        if (connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            peer.connected = true;
            ++connected_;
        } else if (errno != EINPROGRESS) {
            close(peer.fd);
            peer.fd = -1;
            peer.next = now + std::chrono::milliseconds(10);
        }
    }

    // KeptAlive sends a full request every 4 s; Trickling sends one byte a second, the request's
    // opening and then 'a' forever, so its header never ends; Silent sets next to the maximum and
    // never sends.
    void act(Peer& peer, Clock::time_point now) {
        static const std::string request = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        static const std::string trickle = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: ";
        if (plan_.kind == Attack::KeptAlive) {
            send(peer.fd, request.data(), request.size(), MSG_NOSIGNAL);
            peer.next = now + std::chrono::seconds(4);
        } else if (plan_.kind == Attack::Trickling) {
            const char byte = peer.trickled < trickle.size() ? trickle[peer.trickled] : 'a';
            if (send(peer.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++peer.trickled;
            peer.next = now + std::chrono::seconds(1);
        } else {
            peer.next = Clock::time_point::max();
        }
    }

    // Each pass polls every peer for 20 ms at most, pending connects for POLLOUT and connected
    // ones for POLLIN. poll ignores entries with a negative descriptor, so closed peers only wait
    // for their next time.
    void run() {
        std::vector<Peer> peers(static_cast<std::size_t>(plan_.clients));
        auto now = Clock::now();
        for (auto& peer : peers) open(peer, now);
        std::vector<pollfd> polled;
        while (!stop_) {
            polled.clear();
            for (const auto& peer : peers)
                polled.push_back({peer.fd, short(peer.connected ? POLLIN : POLLOUT), 0});
            poll(polled.data(), polled.size(), 20);
            now = Clock::now();
            for (std::size_t i = 0; i < peers.size(); ++i) {
                Peer& peer = peers[i];
                const short events = polled[i].revents;
                if (peer.fd < 0) {
                    if (now >= peer.next) open(peer, now);
                    continue;
                }
                // A non-blocking connect has finished once writable; SO_ERROR tells success from
                // failure, and a failure reconnects at once. next is set to now so the peer acts
                // in this same pass.
                if (!peer.connected && (events & (POLLOUT | POLLERR | POLLHUP))) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error != 0) {
                        open(peer, now);
                        continue;
                    }
                    peer.connected = true;
                    ++connected_;
                    peer.next = now;
                }
                if (peer.connected && (events & (POLLIN | POLLHUP | POLLERR))) {
                    char buffer[16384];
                    ssize_t n;
                    // Drains everything readable, since these clients never look at answers.
                    while ((n = recv(peer.fd, buffer, sizeof buffer, 0)) > 0) {
                    }
                    // n == 0 means the server closed; errno is only consulted when recv returned
                    // -1, and EAGAIN just means drained.
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        open(peer, now);  // closed by the server: back at once
                        continue;
                    }
                }
                if (peer.connected && now >= peer.next) act(peer, now);
            }
        }
        for (auto& peer : peers)
            if (peer.fd >= 0) close(peer.fd);
    }

    std::uint16_t port_;
    AttackPlan plan_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connected_{0};
    std::thread thread_;
};

// The longest a single fetch may take before it counts as unanswered.
constexpr auto kFetchLimit = std::chrono::seconds(30);

// The time from connecting to the last byte of a fetch of the PAC file; none
// when it was not answered within the limit.
std::optional<double> fetchWait(std::uint16_t port, std::size_t expected) {
    // Times one fetch over a non-blocking socket, from the connect to the server closing the
    // connection, with every wait bounded by the same deadline.
    const auto start = Clock::now();
    const auto deadline = start + kFetchLimit;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    // The result is ignored: an in-progress connect is finished by the POLLOUT wait below, and a
    // failed one surfaces as a failed send or read.
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const std::string request = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string answer;
    bool sent = false;
    for (;;) {
        // Recomputed each pass so all waits together stay within the deadline; rounding up keeps a
        // last fraction of a millisecond from ending the fetch early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, short(sent ? POLLIN : POLLOUT), 0};
        // A time-out or a poll error ends the fetch, and the answer is judged as received so far.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        if (!sent) {
            sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
            if (!sent) break;
            continue;
        }
        char buffer[16384];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A readiness report without data just waits again.
        if (n < 0 && errno == EAGAIN) continue;
        // n == 0 is the server closing after Connection: close, the normal end of a fetch.
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    // Served only with a 200 status and a header ending exactly expected + 4 bytes before the end,
    // e.g. expected 4000 and a 4200-byte answer need "\r\n\r\n" at offset 196.
    const bool served = answer.starts_with("HTTP/1.1 200") && answer.size() > expected &&
                        answer.find("\r\n\r\n") == answer.size() - expected - 4;
    if (!served) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints "none in 30s" for an unanswered fetch, otherwise seconds to the millisecond.
std::string describe(std::optional<double> seconds) {
    char text[32];
    if (!seconds) std::snprintf(text, sizeof text, "none in %llds", static_cast<long long>(kFetchLimit.count()));
    else std::snprintf(text, sizeof text, "%.3f s", *seconds);
    return text;
}

struct Waits {
    std::optional<double> median, longest;
};

// Fetches a few times, a second apart, while the attack runs.
Waits waitsUnder(const AttackPlan& plan, std::uint16_t port, std::size_t expected) {
    // Fetches run one after another, each up to 30 s plus the 1 s pause, so a plan can take over
    // 2.5 minutes.
    constexpr int kFetches = 5;
    // The clients connect on their own thread; the wait below, and the 2 s after it, let them
    // settle before the first fetch is timed.
    Attacker attacker(port, plan);
    // Let the attack take every slot it can first.
    waitUntil([&] { return attacker.connected() >= plan.clients; }, 5000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> waits;
    bool missed = false;
    for (int i = 0; i < kFetches; ++i) {
        const auto wait = fetchWait(port, expected);
        if (wait) waits.push_back(*wait);
        else missed = true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::sort(waits.begin(), waits.end());
    // The median is given only when at least 3 of 5 fetches were answered: waits[2] is then the
    // third shortest, with misses counted as longer than any answer. E.g. with 3 answered it is
    // the longest answered. The longest is given only when none missed.
    Waits result;
    // A fetch that was not answered counts as the longest.
    if (waits.size() > kFetches / 2) result.median = waits[kFetches / 2];
    if (!missed) result.longest = waits.back();
    return result;
}

// Registers the benchmarks at run time under names holding the mode index, one run per thread
// count and server, each for at least 1 s of real time.
void measureRates() {
    struct Mode { const char* name; Asking asking; };
    const Mode modes[] = {{"keep-alive HTTP/1.1", Asking::KeepAlive11},
                          {"keep-alive HTTP/1.0", Asking::KeepAlive10},
                          {"new connection each (HTTP/1.0)", Asking::NewConnection10}};
    const int threadCounts[] = {1, 4, 16};
    // Interleaved, so that both servers see the same machine state.
    for (std::size_t m = 0; m < std::size(modes); ++m) {
        for (int threads : threadCounts) {
            const Asking asking = modes[m].asking;
            const std::string suffix = "/mode:" + std::to_string(m);
            // asking is captured by value because the lambda runs after this loop has moved on.
            benchmark::RegisterBenchmark(("PacServer" + suffix).c_str(),
                                         [asking](benchmark::State& s) { load(s, false, asking); })
                ->Threads(threads)->UseRealTime()->MinTime(1.0);
            benchmark::RegisterBenchmark(("nginx" + suffix).c_str(),
                                         [asking](benchmark::State& s) { load(s, true, asking); })
                ->Threads(threads)->UseRealTime()->MinTime(1.0);
        }
    }
    RateReporter reporter;
    // Filters given on the command line apply here; a benchmark that did not run gives a rate of 0
    // and its line is left out below.
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nPAC server / nginx, requests per second (%zu-byte PAC file):\n", servers->pac.size());
    for (std::size_t m = 0; m < std::size(modes); ++m) {
        std::printf("  %s\n", modes[m].name);
        const std::string suffix = "/mode:" + std::to_string(m) + "/";
        for (int threads : threadCounts) {
            // A ratio above 1 means the PAC server served more requests per second than nginx.
            double pac = reporter.rate("PacServer" + suffix, threads), ref = reporter.rate("nginx" + suffix, threads);
            if (pac <= 0 || ref <= 0) continue;
            std::printf("    %2d clients: %9.0f / %9.0f = %.2f\n", threads, pac, ref, pac / ref);
        }
    }
    std::fflush(stdout);
}

// Each plan runs against the PAC server and then nginx, never both at once, since each set of
// clients is stopped when waitsUnder returns.
void measureAttackWaits() {
    const AttackPlan attacks[] = {
        {"64 kept-alive clients asking every 4 s", Attack::KeptAlive, 64},
        {"64 silent clients, reconnecting when closed", Attack::Silent, 64},
        {"64 + 256 silent clients, reconnecting when closed", Attack::Silent, 64 + 256},
        {"64 clients trickling their heads at 1 byte/s", Attack::Trickling, 64},
    };
    std::printf("\nWait of a fetch of the PAC file under attack, median / longest of 5 (PAC server | nginx):\n");
    for (const auto& attack : attacks) {
        const Waits ours = waitsUnder(attack, servers->pacServer.port(), servers->pac.size());
        std::string theirs = "not run";
        // nginx is measured only when it answered during setup; otherwise its column reads "not
        // run".
        if (servers->failure.empty()) {
            const Waits reference = waitsUnder(attack, servers->nginxPort, servers->pac.size());
            theirs = describe(reference.median) + " / " + describe(reference.longest);
        }
        std::printf("  %-52s %s / %s | %s\n", attack.name, describe(ours.median).c_str(),
                    describe(ours.longest).c_str(), theirs.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

// --rates-only and --attacks-only are removed from argv before the benchmark library sees it,
// which would otherwise reject them; argv[0] stays in place.
int main(int argc, char** argv) {
    // --rates-only, --attacks-only: one half of the run.
    bool rates = true, attacks = true;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rates-only") == 0) attacks = false;
        else if (std::strcmp(argv[i], "--attacks-only") == 0) rates = false;
        else argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    // Any argument left unrecognized ends the run with status 1 before any server starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The servers live through both halves and are stopped when main returns.
    Servers running;
    servers = &running;
    if (rates) measureRates();
    // The library is shut down before the attack half, which does not use it.
    benchmark::Shutdown();
    if (attacks) measureAttackWaits();
    return 0;
}
