// Start-to-launched of the fixture engine: the time TunnelcliHelper::start()
// takes until the engine process is running (stopping it is not counted).
#include <benchmark/benchmark.h>

#include <chrono>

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

BENCHMARK_MAIN();
