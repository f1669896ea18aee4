// Start-to-launched of the fixture engine: the time TunnelcliHelper::start()
// takes until the engine process is running, through its gate (stopping it
// is not counted); and what the proxy guard costs at the first start.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "ProxyGuard.h"
#include "ProxyLock.h"
#include "TestEnvironment.h"
#include "TunnelcliHelper.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;

static void BM_EngineStart(benchmark::State& state) {
    TempEnvironment env;
    TestBundle bundle(env.root());
    auto helper = TunnelcliHelper::create();
    fs::create_directories(helper->tunnelCliDir());
    fs::copy_file(fixture("engine/tunnelcli"), fs::path(helper->tunnelCliDir()) / "tunnelcli");
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        bool launched = helper->start(nullptr);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (!launched) {
            state.SkipWithError("start failed");
            break;
        }
        auto process = helper->clientProcess();
        helper->stop();
        process->waitUntilExit();
    }
}
BENCHMARK(BM_EngineStart)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The bare process layer, for comparison: launch of /bin/true with two pipes.
static void BM_ProcessLaunch(benchmark::State& state) {
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        auto process = Process::create();
        process->setLaunchPath("/bin/true");
        process->setOutputHandler([](std::string_view) {});
        process->setErrorHandler([](std::string_view) {});
        process->launch();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        process->waitUntilExit();
    }
}
BENCHMARK(BM_ProcessLaunch)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The guard's start as the first start of the proxy pays it: launched, not
// waited for. Its resident memory once it waits is reported as guard_rss_kib.
static void BM_GuardStart(benchmark::State& state) {
    TempEnvironment env;
    TestBundle bundle(env.root());
    ProxyLock lock;
    if (!lock.acquire()) {
        state.SkipWithError("no lock");
        return;
    }
    long rss = 0;
    for (auto _ : state) {
        auto guard = std::make_unique<ProxyGuard>();
        auto begin = std::chrono::steady_clock::now();
        bool started = guard->ensureRunning(lock.descriptor(), ProxyStateRecord::self());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (!started) {
            state.SkipWithError("guard did not start");
            break;
        }
        // Waiting on its pipe: blocked in a read, its libraries loaded.
        const std::string stat = "/proc/" + std::to_string(guard->pid()) + "/stat";
        waitUntil([&] {
            const std::string text = readFile(stat);
            const auto close = text.rfind(") ");
            const std::string wchan = readFile("/proc/" + std::to_string(guard->pid()) + "/wchan");
            return close != std::string::npos && text[close + 2] == 'S' &&
                   (wchan.find("pipe") != std::string::npos || wchan == "0");
        });
        const std::string status = readFile("/proc/" + std::to_string(guard->pid()) + "/status");
        if (auto at = status.find("VmRSS:"); at != std::string::npos) rss = std::stol(status.substr(at + 6));
    }
    state.counters["guard_rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_GuardStart)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(20);

BENCHMARK_MAIN();
