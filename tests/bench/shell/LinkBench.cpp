// A synchronous page-to-app call over the link, the app answering on its own
// main loop (goal: at most 50 µs median in a quiet run), beside a bare round
// trip over a Unix socket pair between two threads in the same run: the
// floor that any transport between two threads pays.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkAppEnd.h"
#include "TestEnvironment.h"

using namespace quillon;

namespace {

constexpr int kCalls = 5000;

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * (values.size() - 1))];
}

// Microseconds of each of `count` runs of the work.
template <class Work>
std::vector<double> timeEach(int count, Work&& work) {
    std::vector<double> times;
    times.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return times;
}

// A small request and a small answer over a socket pair, echoed by a thread
// that blocks on its read.
std::vector<double> bareRoundTrips(int count) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    std::thread echo([fd = pair[1]] {
        char bytes[256];
        for (;;) {
            const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
            if (n <= 0) return;
            ::send(fd, bytes, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
    });
    const char request[] = "{\"page\":3}";
    char answer[256];
    auto times = timeEach(count, [&] {
        ::send(pair[0], request, sizeof request, MSG_NOSIGNAL);
        ::recv(pair[0], answer, sizeof answer, 0);
    });
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    return times;
}

}  // namespace

static void BM_PageToAppCall(benchmark::State& state) {
    test::TempEnvironment env;
    test::AppEnd app([](link::LinkServer& server) {
        server.handle([](const link::PageContextCall&, link::Peer) {
            return link::PageContext{true, 1, std::map<std::string, std::string>{{"Quill", "QuillDispatch"}}};
        });
    });
    link::LinkClient client;
    if (!app.connect(client)) {
        state.SkipWithError("no link");
        return;
    }
    std::vector<double> calls, bare;
    for (auto _ : state) {
        auto times = timeEach(kCalls, [&] { benchmark::DoNotOptimize(client.call(link::PageContextCall{3})); });
        calls.insert(calls.end(), times.begin(), times.end());
        times = bareRoundTrips(kCalls);
        bare.insert(bare.end(), times.begin(), times.end());
    }
    const double median = percentile(calls, 0.5), bareMedian = percentile(bare, 0.5);
    state.counters["median_us"] = median;
    state.counters["p90_us"] = percentile(calls, 0.9);
    state.counters["bare_median_us"] = bareMedian;
    state.counters["bare_p90_us"] = percentile(bare, 0.9);
    state.counters["ratio_to_bare"] = median / bareMedian;
}
BENCHMARK(BM_PageToAppCall)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
