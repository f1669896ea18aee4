/*
 * Decrypts hex-encoded AES-GCM data with a key and nonce chosen by a numeric source type: derived
 * from the main bundle's version string, unmasked from caller-supplied hex, or unmasked from
 * Info.json settings. decrypt turns the hex into bytes with dataFromHex, builds the key and nonce,
 * passes them to aesGCMDecrypt, wipes the key and accepts the result only as valid UTF-8.
 * libgcrypt is called only after cryptoLibraryReady has passed. Hex holding non-ASCII or CR LF is
 * split into user-perceived characters through ICU before it is read in pairs.
 */
#include "quillon/core/CryptoManager.h"

#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include <gcrypt.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "Utf8.h"

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A sealed input ends with a tag of this many bytes; nonces from the version and from extra info
// are cut to or taken as this many bytes.
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kNonceLength = 12;

// Value of each byte as a hexadecimal digit, -1 for the rest.
constexpr auto kHexDigits = [] {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
    return table;
}();

// Indexes by the unsigned byte, so chars above 0x7F land in 128 to 255 and give -1 instead of a
// negative index.
int hexDigit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

// One pair of characters as an unsigned 8-bit number in base 16: digits in
// either case after at most one sign; a negative value other than zero is out
// of range. A pair holding anything outside ASCII never parses.
std::optional<std::uint8_t> parsePair(std::string_view pair) {
    for (char c : pair)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    // With a sign, only one digit is left in a two-character pair: "+f" gives 15, "-0" gives 0 and
    // "-1" gives nothing.
    bool negative = false;
    if (!pair.empty() && (pair.front() == '+' || pair.front() == '-')) {
        negative = pair.front() == '-';
        pair.remove_prefix(1);
    }
    if (pair.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : pair) {
        int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
        if (value > 0xFF) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Within ASCII the only character made of two code points is CR LF; any other
// ASCII text has one character per byte and needs no segmentation.
bool isOneCharacterPerByte(std::string_view text) {
    std::size_t i = 0;
    // Checks eight bytes per step with utf8::hasNonAscii8, then the tail byte by byte; the
    // subtraction cannot wrap because i never passes the size.
    for (; text.size() - i >= 8; i += 8)
        if (utf8::hasNonAscii8(text.data() + i)) return false;
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    // Pure ASCII still needs segmentation when it holds CR LF, since that pair counts as one
    // character and shifts the pairing.
    for (auto cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', cr + 1))
        if (cr + 1 < text.size() && text[cr + 1] == '\n') return false;
    return true;
}

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// Visits the text's user-perceived characters (extended grapheme clusters)
// as byte ranges; false when segmentation is not available.
template <typename Visit>
bool forEachCharacter(std::string_view text, Visit&& visit) {
    // The iterator's positions are 32-bit.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_FAILURE(status)) return false;
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> breaks(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) return false;
    ubrk_setUText(breaks.get(), utext.get(), &status);
    if (U_FAILURE(status)) return false;
    // Boundaries are byte offsets into the UTF-8 text, and each adjacent pair bounds one
    // character: "a\r\nb" visits [0,1), [1,3) and [3,4).
    std::int32_t start = ubrk_first(breaks.get());
    for (std::int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; end = ubrk_next(breaks.get())) {
        visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
        start = end;
    }
    return true;
}

// The crypto library is the web engine's own (libgcrypt), already in both
// processes. It is set up here only when nothing in the process has set it up
// yet; the set-up is left unfinished for a library that comes later (the
// Secret Service's) to finish with its own settings.
bool cryptoLibraryReady() {
    // The static makes this run once per process; a null argument to gcry_check_version asks for
    // no minimum version, and a non-null answer counts as ready.
    static const bool ready = gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) || gcry_check_version(nullptr);
    return ready;
}

Bytes digest(int algorithm, std::string_view data) {
    if (!cryptoLibraryReady()) return {};
    // An unknown algorithm has a length of 0, which yields an empty result that decrypt's size
    // checks reject.
    Bytes out(gcry_md_get_algo_dlen(algorithm));
    if (out.empty()) return {};
    gcry_md_hash_buffer(algorithm, out.data(), data.data(), data.size());
    return out;
}

// A one-byte mask setting of Info.json.
std::optional<std::uint8_t> maskSetting(const Bundle& bundle, std::string_view key) {
    auto value = bundle.integer(key);
    // Only values 0 to 255 count; 300, -1, or a missing or non-integer key answer nullopt.
    if (!value || *value < 0 || *value > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

std::string cryptoFailure(const char* what, gcry_error_t error) {
    return std::string(what) + " (" + gcry_strerror(error) + ")";
}

struct CipherClose {
    void operator()(gcry_cipher_hd_t cipher) const { gcry_cipher_close(cipher); }
};

}  // namespace

CryptoManager& CryptoManager::shared() {
    // A function-local static, built once on first call; the language makes that first
    // construction thread-safe.
    static CryptoManager instance;
    return instance;
}

std::optional<CryptoManager::Bytes> CryptoManager::dataFromHex(std::string_view text) {
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    // Fast path, one byte per character: "A7" gives 0xA7 through the table, and a pair the table
    // rejects, such as "+5", goes to parsePair and gives 5.
    if (isOneCharacterPerByte(text)) {
        if (text.size() % 2 != 0) {
            Logger::error("Bad length of hexed text");
            return std::nullopt;
        }
        // A pair that parses neither way adds no byte, so the result can be shorter than half the
        // text.
        for (std::size_t i = 0; i < text.size(); i += 2) {
            int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
            // -1 has its sign bit set, so the OR is non-negative only when both digits are valid.
            if ((high | low) >= 0) bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
            else if (auto byte = parsePair(text.substr(i, 2))) bytes.push_back(*byte);
        }
        return bytes;
    }
    // Slow path: each even-numbered character opens a pair and the next closes it, so a pair is
    // two characters whatever their byte length; an odd count or unavailable segmentation is a
    // length error.
    std::size_t characters = 0, pairStart = 0;
    bool segmented = forEachCharacter(text, [&](std::size_t start, std::size_t end) {
        if (characters++ % 2 == 0) {
            pairStart = start;
        } else if (auto byte = parsePair(text.substr(pairStart, end - pairStart))) {
            bytes.push_back(*byte);
        }
    });
    if (!segmented || characters % 2 != 0) {
        Logger::error("Bad length of hexed text");
        return std::nullopt;
    }
    return bytes;
}

CryptoManager::Bytes CryptoManager::xorBytes(Bytes bytes, std::uint8_t mask) {
    // Takes the bytes by value and flips each with the same mask, so applying the same mask twice
    // gives the input back.
    for (auto& b : bytes) b ^= mask;
    return bytes;
}

std::optional<CryptoManager::Bytes> CryptoManager::aesGCMDecrypt(const Bytes& sealed, const Bytes& key,
                                                                 const Bytes& nonce) {
    auto fail = [](const std::string& reason) -> std::optional<Bytes> {
        Logger::error("Decrypto failed: " + reason);
        return std::nullopt;
    };
    int algorithm = 0;
    // The key length alone picks AES-128, -192 or -256; any other length is refused.
    switch (key.size()) {
    case 16: algorithm = GCRY_CIPHER_AES128; break;
    case 24: algorithm = GCRY_CIPHER_AES192; break;
    case 32: algorithm = GCRY_CIPHER_AES256; break;
    default: return fail("invalid key size of " + std::to_string(key.size()) + " bytes");
    }
    // Any non-empty nonce length passes here; the version and extra-info sources always supply 12
    // bytes.
    if (nonce.empty()) return fail("invalid nonce size of 0 bytes");
    // The input is ciphertext followed by the 16-byte tag: 20 bytes give 4 bytes of ciphertext and
    // a tag at offset 4, while exactly 16 bytes give empty plaintext whose tag is still checked.
    if (sealed.size() < kTagLength)
        return fail("input of " + std::to_string(sealed.size()) + " bytes is shorter than the authentication tag");
    if (!cryptoLibraryReady()) return fail("the crypto library is not usable");

    gcry_cipher_hd_t opened = nullptr;
    gcry_error_t error = gcry_cipher_open(&opened, algorithm, GCRY_CIPHER_MODE_GCM, 0);
    if (error) return fail(cryptoFailure("cannot make a cipher context", error));
    // Owned from here, so every later return closes the cipher handle.
    std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherClose> cipher(opened);
    if ((error = gcry_cipher_setkey(cipher.get(), key.data(), key.size())) ||
        (error = gcry_cipher_setiv(cipher.get(), nonce.data(), nonce.size())))
        return fail(cryptoFailure("cannot set up AES-GCM", error));

    const std::size_t length = sealed.size() - kTagLength;
    Bytes plain(length);
    // Decryption is skipped for empty ciphertext; the tag check below still runs.
    if (length > 0 && (error = gcry_cipher_decrypt(cipher.get(), plain.data(), length, sealed.data(), length)))
        return fail(cryptoFailure("decryption failed", error));
    // Nothing decrypted is answered unless the tag holds.
    if ((error = gcry_cipher_checktag(cipher.get(), sealed.data() + length, kTagLength))) {
        // The unverified plaintext is wiped before it is dropped.
        if (!plain.empty()) explicit_bzero(plain.data(), plain.size());
        return fail(cryptoFailure("authentication failed", error));
    }
    return plain;
}

std::optional<std::string> CryptoManager::decrypt(std::string_view plaintext, std::int64_t type,
                                                  std::string_view extraInfo) const {
    // The text is read as hex of the sealed bytes; bad hex is logged and answers nullopt.
    auto sealed = dataFromHex(plaintext);
    if (!sealed) {
        Logger::error("Bad hexed string with type %d", type);
        return std::nullopt;
    }

    Bytes key, nonce;
    auto bundle = Bundle::main();
    // The SHA-256 of the version string gives 32 bytes for AES-256, and its MD5 gives 16 bytes, of
    // which the first 12 form the nonce.
    if (type == static_cast<std::int64_t>(CryptoKeySource::versionKey)) {
        auto version = bundle->string("CFBundleShortVersionString");
        if (!version) return std::nullopt;
        key = digest(GCRY_MD_SHA256, *version);
        nonce = digest(GCRY_MD_MD5, *version);
        if (key.size() != 32 || nonce.size() < kNonceLength) return std::nullopt;
        nonce.resize(kNonceLength);
    } else if (type == static_cast<std::int64_t>(CryptoKeySource::extraInfoKey)) {
        auto info = dataFromHex(extraInfo);
        auto mask = maskSetting(*bundle, "QuillonCryptoExtraInfoMask");
        if (!info || !mask) {
            Logger::error("Bad extra info");
            return std::nullopt;
        }
        // The unmasked extra info is 12 nonce bytes followed by the key, so only 28, 36 or 44
        // bytes (56, 72 or 88 hex digits) leave a key length aesGCMDecrypt accepts; 56 digits give
        // AES-128.
        if (info->size() < kNonceLength) return std::nullopt;
        Bytes unmasked = xorBytes(std::move(*info), *mask);
        nonce.assign(unmasked.begin(), unmasked.begin() + kNonceLength);
        key.assign(unmasked.begin() + kNonceLength, unmasked.end());
    } else if (type == static_cast<std::int64_t>(CryptoKeySource::builtInKey)) {
        auto keyText = bundle->string("QuillonCryptoKeyText");
        auto nonceText = bundle->string("QuillonCryptoNonceText");
        auto mask = maskSetting(*bundle, "QuillonCryptoKeyMask");
        if (!keyText || !nonceText || !mask) {
            Logger::error("Bad key & nonce");
            return std::nullopt;
        }
        // The setting strings are used as raw bytes, not hex, each XORed with the mask, so the key
        // text's byte length must be 16, 24 or 32.
        key = xorBytes(Bytes(keyText->begin(), keyText->end()), *mask);
        nonce = xorBytes(Bytes(nonceText->begin(), nonceText->end()), *mask);
    } else {
        // Any other type answers nullopt without a log entry.
        return std::nullopt;
    }

    auto plain = aesGCMDecrypt(*sealed, key, nonce);
    // The key is wiped whether decryption succeeded or not.
    if (!key.empty()) explicit_bzero(key.data(), key.size());
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    // Plaintext that is not valid UTF-8 is refused even though its tag held.
    if (!utf8::isValid(text)) return std::nullopt;
    return text;
}

}  // namespace quillon
