// The real program in the display of the caller (run it under xvfb-run):
// its start to the page's load event and the proportional memory of its
// process tree, each as a ratio against a bare WebKitGTK view of the same
// page in the same run, with the tree's share of each process (the app or
// bare view itself, the web process, the network process); and the resident
// memory of the app process and the web process with the shipped web
// interface (goal: at most 150 MiB together).
//
// Run as root, it also counts the tree's pages once each (unique_ratio), a
// figure that other processes of a busy machine do not move.
//
// QUILLON_BENCH_SMAPS=FOLDER keeps each measured process's /proc/PID/smaps
// there (program-1-app.smaps, bare-1-web.smaps, ...), to compare mappings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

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

// The part of a process tree a process stands for, from its name (the kernel
// keeps 15 characters of it).
std::string roleOf(const std::string& name) {
    if (name.find("WebProces") != std::string::npos) return "web";
    if (name.find("NetworkPr") != std::string::npos) return "network";
    return "other";
}

// Proportional memory of a process and everything it started, in KiB, by
// role ("app" for the root); each process's smaps kept when asked for.
void addTreePss(int pid, const std::string& role, std::map<std::string, long>& byRole, const std::string& keepAs) {
    byRole[role] += memoryKiB(pid, "Pss:");
    if (const char* folder = std::getenv("QUILLON_BENCH_SMAPS"); folder && *folder) {
        // Read, not copied: the kernel gives its files no size.
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
        std::ofstream(fs::path(folder) / (keepAs + "-" + role + "-" + std::to_string(pid) + ".smaps")) << smaps.rdbuf();
    }
    for (const auto& [child, name] : ProgramHarness::childrenOf(pid)) addTreePss(child, roleOf(name), byRole, keepAs);
}

// The pages of a process tree in memory, each counted once however many of
// its processes map it: what the tree's proportional memory is on a machine
// where nothing else maps them. Needs the frame numbers of /proc/PID/pagemap,
// which only root is given; none are added otherwise.
void addTreeFrames(int pid, std::unordered_set<std::uint64_t>& frames) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    std::ifstream maps(proc + "/maps");
    std::vector<std::uint64_t> entries(16384);
    for (std::string line; pagemap >= 0 && std::getline(maps, line);) {
        std::uint64_t start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &start, &end, permissions) != 3) continue;
        if (permissions[0] == '-' && permissions[1] == '-' && permissions[2] == '-') continue;  // reserved only
        for (std::uint64_t page = start / 4096; page < end / 4096; page += entries.size()) {
            const std::uint64_t count = std::min<std::uint64_t>(entries.size(), end / 4096 - page);
            const ssize_t read = ::pread(pagemap, entries.data(), count * 8, static_cast<off_t>(page * 8));
            for (ssize_t i = 0; i < read / 8; ++i)
                if (entries[i] >> 63 && (entries[i] & ((1ULL << 55) - 1)))
                    frames.insert(entries[i] & ((1ULL << 55) - 1));
        }
    }
    if (pagemap >= 0) ::close(pagemap);
    for (const auto& [child, name] : ProgramHarness::childrenOf(pid)) addTreeFrames(child, frames);
}

struct Cost {
    double startSeconds = 0;
    std::map<std::string, double> pssMiB;  // by role, and "tree" for them all
    double uniqueMiB = 0;                  // 0 when the frames cannot be read
};

// Start to the page's load event, then the process tree's proportional memory
// once the page has settled; none when the page never reports.
template <typename Start>
std::optional<Cost> measure(ProgramHarness& harness, const std::string& keepAs, Start start) {
    const auto begin = std::chrono::steady_clock::now();
    const int pid = start();
    // Poll finely: the wait is the measurement.
    while (harness.reports().values("loaded").empty()) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(30)) return std::nullopt;
    }
    Cost cost;
    cost.startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::map<std::string, long> byRole{{"app", 0}, {"web", 0}, {"network", 0}, {"other", 0}};
    addTreePss(pid, "app", byRole, keepAs);
    for (const auto& [role, kiB] : byRole) {
        cost.pssMiB[role] = kiB / 1024.0;
        cost.pssMiB["tree"] += kiB / 1024.0;
    }
    std::unordered_set<std::uint64_t> frames;
    addTreeFrames(pid, frames);
    cost.uniqueMiB = frames.size() * 4096.0 / (1024 * 1024);
    return cost;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}
}  // namespace

// The program and a bare web view take turns on the same page; the ratios
// are the program's cost against the bare view's (goal: at most 1.0 each).
static void BM_ProgramBesideBareView(benchmark::State& state) {
    std::vector<double> programStart, bareStart, programUnique, bareUnique;
    std::map<std::string, std::vector<double>> programPss, barePss;  // by role
    int round = 0;
    for (auto _ : state) {
        ++round;
        {
            ProgramHarness program(nlohmann::json::object());
            writeFile(program.bundle() / "Resources/public/config.json",
                      nlohmann::json{{"main", "public/bench.html?port=" + std::to_string(program.reports().port())}}.dump());
            auto cost = measure(program, "program-" + std::to_string(round), [&] {
                program.start();
                return program.pid();
            });
            if (!cost) return state.SkipWithError("the program's page never loaded");
            programStart.push_back(cost->startSeconds);
            for (const auto& [role, miB] : cost->pssMiB) programPss[role].push_back(miB);
            programUnique.push_back(cost->uniqueMiB);
        }
        {
            ProgramHarness bare(nlohmann::json::object());
            gchar* page = g_filename_to_uri((bare.bundle() / "Resources/public/bench.html").c_str(), nullptr, nullptr);
            const std::string url = std::string(page) + "?port=" + std::to_string(bare.reports().port());
            g_free(page);
            std::unique_ptr<Child> view;
            auto cost = measure(bare, "bare-" + std::to_string(round), [&] {
                view = std::make_unique<Child>(std::vector<std::string>{QUILLON_BARE_VIEW, url}, bare.root() / "bare.out");
                return view->pid();
            });
            if (!cost) return state.SkipWithError("the bare view's page never loaded");
            bareStart.push_back(cost->startSeconds);
            for (const auto& [role, miB] : cost->pssMiB) barePss[role].push_back(miB);
            bareUnique.push_back(cost->uniqueMiB);
        }
    }
    state.counters["program_start_ms"] = median(programStart) * 1000;
    state.counters["bare_start_ms"] = median(bareStart) * 1000;
    state.counters["start_ratio"] = median(programStart) / median(bareStart);
    state.counters["program_pss_MiB"] = median(programPss["tree"]);
    state.counters["bare_pss_MiB"] = median(barePss["tree"]);
    state.counters["pss_ratio"] = median(programPss["tree"]) / median(barePss["tree"]);
    // The same without what processes outside the tree share (as root only).
    if (median(bareUnique) > 0) {
        state.counters["program_unique_MiB"] = median(programUnique);
        state.counters["bare_unique_MiB"] = median(bareUnique);
        state.counters["unique_ratio"] = median(programUnique) / median(bareUnique);
    }
    // Each process's share (the ratio above is of the tree's medians).
    for (const char* role : {"app", "web", "network", "other"}) {
        state.counters[std::string("program_") + role + "_pss_MiB"] = median(programPss[role]);
        state.counters[std::string("bare_") + role + "_pss_MiB"] = median(barePss[role]);
    }
}
BENCHMARK(BM_ProgramBesideBareView)->Unit(benchmark::kSecond)->Iterations(5);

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
        for (const auto& [pid, name] : ProgramHarness::childrenOf(app))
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
