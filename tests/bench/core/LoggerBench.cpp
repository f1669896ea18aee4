// The caller's cost of a log call and the rate at which lines reach the log file.
#include <benchmark/benchmark.h>

#include "RollingFileSink.h"
#include "TestEnvironment.h"
#include "quillon/core/Logger.h"

using namespace quillon;

namespace {

// What the caller pays: making the record and handing it over.
void LoggerInfo(benchmark::State& state) {
    for (auto _ : state) Logger::info("Tunnelcli: a line of engine output of typical length");
    Logger::flush();  // after the loop: not timed
}
BENCHMARK(LoggerInfo)->Repetitions(10)->ReportAggregatesOnly(true);

// Lines a second through the whole facility until they are in the file.
void LoggerSustainedRate(benchmark::State& state) {
    const int lines = 10'000;
    for (auto _ : state) {
        for (int i = 0; i < lines; ++i) Logger::info("Tunnelcli: a line of engine output of typical length");
        Logger::flush();
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(LoggerSustainedRate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file sink alone, rolling and retention included.
void RollingFileSinkWrite(benchmark::State& state) {
    test::TempEnvironment env;
    RollingFileSink sink(std::make_shared<LogFileManager>(env.root(), "bench"));
    LogRecord record;
    record.message = "Tunnelcli: a line of engine output of typical length";
    for (auto _ : state) {
        record.timestamp = std::chrono::system_clock::now();
        sink.write(record);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RollingFileSinkWrite);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    test::TempEnvironment env;
    test::TestBundle bundle(env.root());
    SystemLog::setSink([](SystemLog::Type, std::string_view) {});  // keep the journal out of it
    Logger::setupLogger();
    benchmark::RunSpecifiedBenchmarks();
    Logger::flush();
    benchmark::Shutdown();
    return 0;
}
