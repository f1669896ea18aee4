#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Where key and nonce of a handed-over text come from: the `type` that the
// page passes with every encrypted text. Other values decrypt nothing.
enum class CryptoKeySource : std::int64_t {
    builtInKey = 1,    // the key material of Info.json
    extraInfoKey = 2,  // nonce and key handed over beside the text
    versionKey = 3,    // derived from CFBundleShortVersionString
};

// Turns the hexadecimal AES-GCM texts that the page hands over (ciphertext
// followed by its 16-byte tag) back into UTF-8 text. Failures give no result;
// their reasons go to the log at error level, never to the caller.
class CryptoManager {
public:
    static CryptoManager& shared();

    // `plaintext` holds the hex of ciphertext and tag (the page's naming);
    // `type` is a CryptoKeySource value; `extraInfo` is read for type 2 only.
    std::optional<std::string> decrypt(std::string_view plaintext, std::int64_t type,
                                       std::string_view extraInfo) const;

    CryptoManager(const CryptoManager&) = delete;
    CryptoManager& operator=(const CryptoManager&) = delete;

private:
    using Bytes = std::vector<std::uint8_t>;

    CryptoManager() = default;

    // Pairs of user-perceived characters to bytes; pairs that do not parse are
    // dropped. No result only for an odd number of characters.
    static std::optional<Bytes> dataFromHex(std::string_view text);
    static Bytes xorBytes(Bytes bytes, std::uint8_t mask);
    // The last 16 bytes of `sealed` are the tag; the key length picks AES-128/192/256.
    static std::optional<Bytes> aesGCMDecrypt(const Bytes& sealed, const Bytes& key, const Bytes& nonce);

    friend struct CryptoManagerAccess;  // tests and the fuzzer reach the hex decoder
};

}  // namespace quillon
