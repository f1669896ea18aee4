// Script-to-native calls of an exported method, and byte buffers handed to
// scripts against one plain memcpy of the same bytes. Per-call and per-copy
// figures are the "time" column; run with --benchmark_repetitions=10 for
// medians.
#include <benchmark/benchmark.h>

#include <string>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>

#include "quillon/core/JSError.h"
#include "quillon/script/Script.h"

using namespace quillon::script;

namespace {

constexpr int kCallsPerRun = 1000;

class Item {
public:
    static void describe(ClassBuilder<Item>& c) { c.method("ping", &Item::ping); }
    void ping() {}
};

class Target {
public:
    static void describe(ClassBuilder<Target>& c) {
        c.method("ping", &Target::ping);
        c.method("move:y:", &Target::move, "move");
        c.method("open:", &Target::open);
        c.method("item", &Target::item);
    }
    void ping() { ++calls; }
    void move(double x, double y) { sum += x + y; }
    void open(const std::string& url) { sum += static_cast<double>(url.size()); }
    // One native object, handed to the page again at every call.
    std::shared_ptr<Item> item() { return item_; }
    long calls = 0;
    double sum = 0;

private:
    std::shared_ptr<Item> item_ = std::make_shared<Item>();
};

// Runs a script loop of kCallsPerRun calls per iteration; the reported time is
// per call (loop overhead included; see BM_ScriptFunctionCall for it alone).
void runCalls(benchmark::State& state, const char* loop) {
    Context context = Context::create();
    auto target = std::make_shared<Target>();
    context.set("target", target);
    context.evaluate("function empty(a, b) {}");
    Value run = context.evaluate(loop).value;
    for (auto _ : state) {
        Result result = run.call();
        benchmark::DoNotOptimize(result.value.get());
    }
    state.counters["per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCallsPerRun,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NativeCallNoArgument(benchmark::State& state) {
    runCalls(state, "(function () { for (var i = 0; i < 1000; i++) target.ping(); })");
}
void BM_NativeCallTwoArguments(benchmark::State& state) {
    runCalls(state, "(function () { for (var i = 0; i < 1000; i++) target.move(i, 2.5); })");
}
// A text argument crosses as the engine's value.
void BM_NativeCallTextArgument(benchmark::State& state) {
    runCalls(state, "(function () { for (var i = 0; i < 1000; i++) target.open('index.html'); })");
}

// An object the page already holds, returned again (its live wrapper).
void BM_NativeCallReturningAHeldObject(benchmark::State& state) {
    runCalls(state, "(function () { var held = target.item(); for (var i = 0; i < 1000; i++) target.item(); })");
}

void BM_ScriptFunctionCall(benchmark::State& state) {
    runCalls(state, "(function () { for (var i = 0; i < 1000; i++) empty(i, 2.5); })");
}

constexpr std::size_t kBufferBytes = 20u << 20;

std::vector<std::uint8_t> sourceBytes() {
    std::vector<std::uint8_t> bytes(kBufferBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31);
    return bytes;
}

void BM_MakeArrayBuffer20MiB(benchmark::State& state) {
    Context context = Context::create();
    const std::vector<std::uint8_t> bytes = sourceBytes();
    for (auto _ : state) {
        JSCValue* buffer = quillon::makeArrayBuffer(context.get(), bytes);
        benchmark::DoNotOptimize(buffer);
        g_object_unref(buffer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferBytes));
}

// One memcpy into memory freshly mapped for it, as a private copy made once
// per call is (the allocator would otherwise hand back the warm pages of the
// previous round).
void BM_MemcpyFresh20MiB(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = sourceBytes();
    for (auto _ : state) {
        void* copy = mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        std::memcpy(copy, bytes.data(), kBufferBytes);
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
        munmap(copy, kBufferBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferBytes));
}

// One memcpy into memory that is already mapped: the copy alone.
void BM_MemcpyWarm20MiB(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = sourceBytes();
    std::vector<std::uint8_t> copy(kBufferBytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), kBufferBytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBufferBytes));
}

}  // namespace

BENCHMARK(BM_NativeCallNoArgument);
BENCHMARK(BM_NativeCallTwoArguments);
BENCHMARK(BM_NativeCallTextArgument);
BENCHMARK(BM_NativeCallReturningAHeldObject);
BENCHMARK(BM_ScriptFunctionCall);
BENCHMARK(BM_MakeArrayBuffer20MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFresh20MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyWarm20MiB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
