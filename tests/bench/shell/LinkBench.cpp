// A synchronous page-to-app call over the link, the app answering on its own
// main loop (goal: at most 0.5 ms median).
#include <benchmark/benchmark.h>

#include "LinkAppEnd.h"
#include "TestEnvironment.h"

using namespace quillon;

static void BM_PageToAppCall(benchmark::State& state) {
    test::TempEnvironment env;
    test::AppEnd app([](link::LinkServer& server) {
        server.handle("page.context", [](const nlohmann::json& a) -> nlohmann::json {
            return {{"controller", 1}, {"plugins", {{"Quill", "QuillDispatch"}}}, {"page", a["page"]}};
        });
    });
    link::LinkClient client;
    if (!client.connect(app.address())) {
        state.SkipWithError("no link");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(client.call("page.context", {{"page", 3}}));
}
BENCHMARK(BM_PageToAppCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
