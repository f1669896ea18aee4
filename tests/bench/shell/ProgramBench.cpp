// The real program in the display of the caller (run it under xvfb-run):
// from start to the page's first "Tessiro.load.complete" (goal: at most
// 0.5 s), and the resident memory of the app process and the web process with
// the shipped web interface (goal: at most 150 MiB together).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ProgramHarness.h"

using namespace quillon::test;
namespace fs = std::filesystem;

namespace {
// A field of a process's memory summary in KiB ("Rss:", "Pss:"); 0 when it is gone.
long memoryKiB(int pid, const std::string& field) {
    std::ifstream summary("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(summary, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return 0;
}

// The processes whose parent is pid.
std::vector<std::pair<int, std::string>> children(int pid) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        std::istringstream rest(text.substr(close + 2));
        rest >> state >> ppid;
        if (ppid == pid) found.emplace_back(std::stoi(name), text.substr(text.find('(') + 1, close - text.find('(') - 1));
    }
    return found;
}
}  // namespace

static void BM_StartToLoadComplete(benchmark::State& state) {
    for (auto _ : state) {
        ProgramHarness program(nlohmann::json::object());
        writeFile(program.bundle() / "Resources/public/config.json",
                  nlohmann::json{{"main", "public/bench.html?port=" + std::to_string(program.reports().port())}}.dump());
        const auto start = std::chrono::steady_clock::now();
        program.start();
        // Poll finely: the wait is the measurement.
        while (program.reports().values("loaded").empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
                state.SkipWithError("no load event");
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_StartToLoadComplete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_ResidentMemoryWithShippedInterface(benchmark::State& state) {
    for (auto _ : state) {
        ProgramHarness program(nlohmann::json::object());
        fs::remove_all(program.bundle() / "Resources/public");
        fs::copy(fs::path(QUILLON_BUNDLE_DIR) / "Resources/public", program.bundle() / "Resources/public",
                 fs::copy_options::recursive);
        program.start();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        state.PauseTiming();
        const int app = program.pid();
        // Resident memory of each, and the proportional set of both together
        // (pages the two share, such as the engine's libraries, counted once).
        long webRss = 0, webPss = 0;
        for (const auto& [pid, name] : children(app))
            if (name.find("WebProces") != std::string::npos) {  // the kernel keeps 15 characters
                webRss += memoryKiB(pid, "Rss:");
                webPss += memoryKiB(pid, "Pss:");
            }
        state.counters["app_rss_MiB"] = memoryKiB(app, "Rss:") / 1024.0;
        state.counters["web_rss_MiB"] = webRss / 1024.0;
        state.counters["pss_total_MiB"] = (memoryKiB(app, "Pss:") + webPss) / 1024.0;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ResidentMemoryWithShippedInterface)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
