// Feeds arbitrary texts to the hex decoder and to decrypt with every key source.
// Input: one byte choosing the type, then the handed-over text and the extra
// information separated by the first NUL byte.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "CryptoManagerAccess.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/CryptoManager.h"

using namespace quillon;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A bundle with key material of its own, so that every key source is reachable.
    char folder[] = "/tmp/quillon-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    std::ofstream(std::string(folder) + "/Info.json") << R"({
        "CFBundleIdentifier": "app.quillon.Fuzz",
        "CFBundleShortVersionString": "1.0.0",
        "QuillonCryptoKeyText": "Wq3#vL9!pZ2@mK7$xR4%tN8^bH1&cF6*",
        "QuillonCryptoNonceText": "Jd5(eS0)gY3+",
        "QuillonCryptoKeyMask": 92,
        "QuillonCryptoExtraInfoMask": 167
    })";
    Bundle::setMain(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int64_t type = static_cast<std::int8_t>(data[0]) % 5;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    auto split = rest.find('\0');
    std::string_view text = rest.substr(0, split);
    std::string_view extra = split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1);

    auto bytes = CryptoManagerAccess::dataFromHex(text);
    if (bytes && bytes->size() > text.size() / 2) std::abort();

    // The pair "éx" never parses and leaves the pairs behind it as they were, but
    // sends the text through grapheme segmentation: both ways must agree on ASCII.
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii && CryptoManagerAccess::dataFromHex("\u00e9x" + std::string(text)) != bytes) std::abort();

    (void)CryptoManager::shared().decrypt(text, type, extra);
    return 0;
}
