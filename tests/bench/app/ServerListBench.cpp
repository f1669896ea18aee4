// Server lists of 1,000 servers from SetAdGlobal to the last report, answered
// by local probe servers or by none (each probe then waits for its time-out),
// and GetLogFiles over 20 MiB of logs. Wall-clock times; the memory counters
// are the page process's resident set before and after, in KiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <glib.h>

#include "ProbeServer.h"
#include "SealedText.h"
#include "TestEnvironment.h"
#include "app/page/QuillDispatch.h"
#include "app/page/ReachableHelper.h"
#include "quillon/core/Logger.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/WindowControllerHandle.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// The loop in runList spins until the page's report counter reaches this number, and sealedList
// puts exactly this many entries in the list.
constexpr int kServers = 1000;
// Servers are spread over the probe ports by index modulo their count, so with 1,000 servers and 4
// ports each port appears 250 times.
constexpr int kProbeServers = 4;

// Returns the number after the given prefix, e.g. a line "VmRSS:   51234 kB" gives 51234, since
// std::stol skips the spaces and stops at " kB"; 0 when no line starts with the prefix.
long residentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

// Members are initialized in declaration order, so env exists before bundle reads its root,
// webView before controller, and controller before dispatch.
struct Page {
    TempEnvironment env;
    TestBundle bundle{env.root()};
    std::shared_ptr<WebViewHandle> webView = std::make_shared<WebViewHandle>(1);
    std::shared_ptr<WindowControllerHandle> controller = std::make_shared<WindowControllerHandle>(1, webView);
    script::Context context = script::Context::create();
    std::shared_ptr<QuillDispatch> dispatch = std::make_shared<QuillDispatch>(controller);

    Page() {
        controller->setJsContext(context);
        context.set("Quill", dispatch);
        // The stub bridge ignores SetAdGlobal and counts AdGlobal calls in the script variable
        // reports, which the benchmark loop reads back.
        context.evaluate("var reports = 0; var QuillBridge = { SetAdGlobal: function () {}, "
                         "AdGlobal: function () { reports++; } };");
    }
    int reports() const { return context.evaluate("reports").value.toInt32(); }
};

std::string sealedList(const std::vector<int>& ports) {
    nlohmann::json servers = nlohmann::json::array();
    for (int i = 0; i < kServers; ++i)
        servers.push_back({{"name", "s" + std::to_string(i)}, {"title", "S" + std::to_string(i)}, {"protocol", "http"},
                           {"host", "127.0.0.1"}, {"port", ports[i % ports.size()]}, {"status", "OK"}});
    return sealForVersion(nlohmann::json{{"route", {{"name", "r"}, {"title", "R"}}}, {"servers", servers}}.dump(),
                          "9.8.7");
}

void runList(benchmark::State& state, bool answering) {
    std::vector<std::unique_ptr<ProbeServer>> servers;
    std::vector<int> ports;
    for (int i = 0; i < kProbeServers; ++i) {
        // The third argument is the negation of answering.
        servers.push_back(std::make_unique<ProbeServer>("quillon-probe-ok\n", 200, !answering));
        ports.push_back(servers.back()->port());
    }
    Page page;
    // The list is sealed and the call text built once, before the timed loop, so sealing is not
    // part of the measured time.
    const std::string call = "Quill.SetAdGlobal('bench', 3, '', '" + sealedList(ports) + "')";
    const long before = residentKiB("VmRSS:");
    for (auto _ : state) {
        // Resetting the counter first makes the wait below count only this iteration's reports.
        page.context.evaluate("reports = 0");
        // After this call the loop below blocks on GLib's default main context, one iteration at a
        // time, until all reports are in; it never ends if fewer than kServers arrive.
        page.context.evaluate(call);
        while (page.reports() < kServers) g_main_context_iteration(nullptr, TRUE);
    }
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(residentKiB("VmRSS:"));
    // VmHWM is the highest resident set the process reached, so this covers the whole run, setup
    // included.
    state.counters["rss_peak_KiB"] = static_cast<double>(residentKiB("VmHWM:"));
}

void BM_ServerListAnswered(benchmark::State& state) { runList(state, true); }
void BM_ServerListUnanswered(benchmark::State& state) { runList(state, false); }

// Writes 20 files of 1 MiB each, odd indices into the archive folder and even ones directly in the
// log folder, e.g. log-3.log goes to archive; each call must then report all 20.
void BM_GetLogFiles20MiB(benchmark::State& state) {
    Page page;
    const std::filesystem::path logs = Logger::logDirectoryPath();
    const std::string mebibyte(1 << 20, 'x');
    for (int i = 0; i < 20; ++i)
        writeFile(logs / (i % 2 ? "archive" : "") / ("log-" + std::to_string(i) + ".log"), mebibyte);
    for (auto _ : state) {
        auto result = page.context.evaluate("Object.keys(Quill.GetLogFiles()).length");
        if (result.value.toInt32() != 20) state.SkipWithError("not every file");
    }
    // Counts the full 20 MiB once per iteration.
    state.SetBytesProcessed(state.iterations() * 20 * (1 << 20));
}

}  // namespace

BENCHMARK(BM_ServerListAnswered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// Only 2 iterations, since each unanswered probe waits for its time-out.
BENCHMARK(BM_ServerListUnanswered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_GetLogFiles20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
