// Decrypting a 64 KiB server list, as the page hands it over (goal: at most 1 ms).
#include <benchmark/benchmark.h>

#include <memory>

#include <openssl/evp.h>

#include "TestEnvironment.h"
#include "quillon/core/CryptoManager.h"

using namespace quillon;

namespace {

std::vector<unsigned char> digest(const EVP_MD* md, const std::string& text) {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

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

// Hex of ciphertext and tag under the version key of `version`.
std::string sealForVersion(const std::string& plain, const std::string& version) {
    auto key = digest(EVP_sha256(), version);
    auto nonce = digest(EVP_md5(), version);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::vector<unsigned char> out(plain.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (auto b : out) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

void decryptServerList(benchmark::State& state, std::string prefix) {
    test::TempEnvironment env;
    test::TestBundle bundle(env.root());
    const std::string plain = serverList(64 * 1024);
    const std::string sealed = prefix + sealForVersion(plain, "9.8.7");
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
