// Decrypting a 64 KiB server list, as the page hands it over (goal: at most 1 ms).
#include <benchmark/benchmark.h>

#include "SealedText.h"
#include "TestEnvironment.h"
#include "quillon/core/CryptoManager.h"

using namespace quillon;

namespace {

std::string serverList(std::size_t size) {
    std::string json = R"({"route":{"name":"bench","title":"Bench"},"servers":[)";
    for (int i = 0; json.size() < size - 200; ++i) {
        if (i) json += ',';
        json += R"({"name":"node-)" + std::to_string(i) + R"(","title":"Node )" + std::to_string(i) +
                R"(","protocol":"https","host":"n)" + std::to_string(i) +
                R"(.example.net","port":443,"status":"OK"})";
    }
    json += "]}";
    json.resize(size, ' ');
    return json;
}

void decryptServerList(benchmark::State& state, std::string prefix) {
    test::TempEnvironment env;
    test::TestBundle bundle(env.root());
    const std::string plain = serverList(64 * 1024);
    const std::string sealed = prefix + test::sealForVersion(plain, "9.8.7");
    for (auto _ : state) {
        auto text = CryptoManager::shared().decrypt(sealed, static_cast<std::int64_t>(CryptoKeySource::versionKey), "");
        if (!text || text->size() != plain.size()) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}

}  // namespace

// Hex digits only: one character per byte.
BENCHMARK_CAPTURE(decryptServerList, hexOnly, std::string())->Unit(benchmark::kMicrosecond);
// A leading pair holding a letter outside ASCII (dropped) sends the whole text
// through grapheme segmentation.
BENCHMARK_CAPTURE(decryptServerList, segmented, std::string("\u00e90"))->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
