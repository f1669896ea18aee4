// The longest stall of the app's main loop while the page drives the proxy,
// the program quits, or its start mends what a killed run left (goal: none
// over 100 ms). A heartbeat library (tests/e2e/preload/MainLoopHeartbeat.cpp)
// beats every 10 ms on the app's loop and notes every gap over 30 ms; each
// scenario runs a fresh program with the fixture helper tool and engine
// (run it under xvfb-run and dbus-run-session, like the end-to-end tests).
//
// Counters, the worst of the runs: longest_stall_ms, the longest gap that
// ends in the scenario's window (from the moment the page, loaded and
// painted, is told to go, to the scenario's end; for the mending, the whole
// run); first_beat_ms, the program's start until its loop first ran (the
// start-up before the loop: window, web view; the idle scenario gives its
// usual length).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/wait.h>

#include "ProxyProgram.h"

using namespace quillon::test;
namespace fs = std::filesystem;

namespace {

struct Beats {
    double firstMs = 0;
    double longestMs = 0;
};

// The beats noted in the file; gaps count when they end at `from` (monotonic
// microseconds) or later.
Beats readBeats(const fs::path& file, long long from) {
    Beats beats;
    std::istringstream lines(readFile(file));
    for (std::string line; std::getline(lines, line);) {
        const bool first = line.rfind("first ", 0) == 0;
        std::istringstream fields(first ? line.substr(6) : line);
        long long at = 0, gapUs = 0;
        fields >> at >> gapUs;
        if (first) beats.firstMs = gapUs / 1000.0;
        else if (at >= from) beats.longestMs = std::max(beats.longestMs, gapUs / 1000.0);
    }
    return beats;
}

// The loop has settled after the page's load: nothing noted for a second.
bool settled(const fs::path& beats) {
    std::string seen = readFile(beats);
    auto quietSince = std::chrono::steady_clock::now();
    return waitUntil(
        [&] {
            const std::string now = readFile(beats);
            if (now != seen) {
                seen = now;
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1);
        },
        30000);
}

const std::map<std::string, std::string> kStubborn = {{"QUILLON_TEST_ENGINE_TERM_DELAY", "never"},
                                                      {"QUILLON_TEST_ENGINE_WORKER", "1"}};

// One scenario: prepare() may run the program before the measured run (whose
// stalls are not counted); the measured run shows the steps with the
// variables set, and drive() takes it to the scenario's end. Its window
// opens once the page has loaded and the loop settled, unless `fromStart`.
struct Scenario {
    std::function<bool(ProxyProgram&)> prepare;
    std::string steps;
    std::map<std::string, std::string> variables;
    std::function<bool(ProxyProgram&)> drive;
    bool fromStart = false;
};

void measure(benchmark::State& state, const Scenario& scenario) {
    Beats worst;
    for (auto _ : state) {
        ProxyProgram p;
        if (scenario.prepare && !scenario.prepare(p)) return state.SkipWithError("the preparing run failed");
        const fs::path beats = p.root() / "heartbeat.txt";
        auto variables = scenario.variables;
        variables["QUILLON_TEST_HEARTBEAT"] = beats.string();
        p.program.preload(QUILLON_HEARTBEAT);
        p.showSteps(scenario.fromStart ? scenario.steps : "wait," + scenario.steps);
        const std::size_t earlier = p.program.reports().values("done").size();
        p.start(variables);
        long long from = 0;
        if (!scenario.fromStart) {
            if (!p.program.reports().waitFor("ready", 1, 60000) || !settled(beats))
                return state.SkipWithError("the page did not load, or the loop did not settle");
            from = g_get_monotonic_time();
            p.go();
            // Later waits: once the engine ignores what it should ignore.
            for (std::size_t waits = 2; scenario.steps.find("wait") != std::string::npos && waits <= 2; ++waits) {
                if (!p.program.reports().waitFor("waiting", waits, 60000) || !waitUntil([&] { return p.engineListens(); }))
                    return state.SkipWithError("the engine did not start");
                p.go();
            }
        }
        if (!p.program.reports().waitFor("done", earlier + 1, 60000))
            return state.SkipWithError("the page did not finish its steps");
        if (scenario.drive && !scenario.drive(p)) return state.SkipWithError("the scenario did not end");
        state.PauseTiming();
        const Beats run = readBeats(beats, from);
        worst.firstMs = std::max(worst.firstMs, run.firstMs);
        worst.longestMs = std::max(worst.longestMs, run.longestMs);
        state.ResumeTiming();
    }
    state.counters["longest_stall_ms"] = worst.longestMs;
    state.counters["first_beat_ms"] = worst.firstMs;
}

bool quits(ProxyProgram& p) {
    if (!waitUntil([&] { return p.engineListens(); })) return false;
    ::kill(p.program.pid(), SIGTERM);
    const auto status = p.program.program()->waitForExit(60000);
    return status && WIFEXITED(*status) && p.engines().empty();
}

// A run killed with its guard, leaving its stubborn engine and the proxy set.
bool leaveAnOrphan(ProxyProgram& p) {
    p.showSteps("auto");
    p.start(kStubborn);
    if (!p.program.reports().waitFor("done", 1, 60000) || !waitUntil([&] { return p.engineListens(); })) return false;
    const int guard = p.guard();
    if (guard <= 0) return false;
    ::kill(guard, SIGKILL);
    if (!waitUntil([&] { return ProgramHarness::ended(guard); })) return false;
    p.program.crash();
    return fs::exists(p.stateFile());
}

bool mended(ProxyProgram& p) {
    return waitUntil([&] { return !fs::exists(p.stateFile()) && p.engines().empty(); }, 30000);
}

}  // namespace

BENCHMARK_CAPTURE(measure, idle, Scenario{{}, "", {}, {}})->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(measure, start, Scenario{{}, "auto", {}, {}})->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(measure, stop, Scenario{{}, "auto,stop", {}, {}})->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(measure, mode_switch, Scenario{{}, "auto,global,auto", {}, {}})
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(measure, start_after_stop_stubborn_engine, Scenario{{}, "auto,wait,stop,auto", kStubborn, {}})
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(measure, quit_stubborn_engine, Scenario{{}, "auto", kStubborn, quits})
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(measure, startup_mending_an_orphan, Scenario{leaveAnOrphan, "", {}, mended, true})
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
// The same window without an orphan: what the page's own load costs the loop.
BENCHMARK_CAPTURE(measure, startup_nothing_to_mend, Scenario{{}, "", {}, mended, true})
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

BENCHMARK_MAIN();
