/*
 * Tests CryptoManager::decrypt and its hex decoder by sealing texts with OpenSSL AES-GCM the way a
 * provider would, then checking both the result and the exact lines logged. The fixture writes the
 * built-in key settings into a TestBundle inside a temporary environment. The helpers mask,
 * hex-encode and seal texts for each key source: the built-in settings, a key derived from the
 * version text, and a nonce and key passed in as extra info. loggedBy flushes the Logger and
 * returns only the lines a step added, so each case can be checked on its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include <glib.h>

#include <openssl/evp.h>

#include "CryptoManagerAccess.h"
#include "TestEnvironment.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/CryptoManager.h"
#include "quillon/core/Logger.h"

using namespace quillon;
using namespace quillon::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The key sources as the int64 type argument of decrypt; the failure cases also pass values
// outside these, such as 0, 4, 7 and -2.
constexpr std::int64_t kBuiltIn = static_cast<std::int64_t>(CryptoKeySource::builtInKey);
constexpr std::int64_t kExtraInfo = static_cast<std::int64_t>(CryptoKeySource::extraInfoKey);
constexpr std::int64_t kVersion = static_cast<std::int64_t>(CryptoKeySource::versionKey);

// The test bundle's key material, in the scrambled form Info.json holds.
const std::string kKeyText = "Wq3#vL9!pZ2@mK7$xR4%tN8^bH1&cF6*";
// Twelve characters become a 12-byte nonce once masked, the usual GCM nonce length.
const std::string kNonceText = "Jd5(eS0)gY3+";
// The built-in key and nonce both use this mask; extra info has its own.
constexpr std::uint8_t kKeyMask = 0x5C;
constexpr std::uint8_t kExtraInfoMask = 0xA7;

// XORs every byte with the mask; XOR undoes itself, so masking a masked text gives the original
// back.
Bytes masked(std::string_view text, std::uint8_t mask) {
    Bytes out(text.begin(), text.end());
    for (auto& b : out) b ^= mask;
    return out;
}

// Deterministic bytes, byte i = seed*31 + i*7 + 3 cut to 8 bits: seed 1 gives 34, 41, 48 and so
// on. Distinct seeds give distinct keys and nonces for the wrong-key and wrong-nonce cases.
Bytes randomBytes(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 3);
    return out;
}

// High nibble first, two digits per byte: 0x0a becomes "0a", or "0A" when upper is set. Some tests
// use upper case because the decoder takes both.
std::string hex(const Bytes& bytes, bool upper = false) {
    static const char* lower = "0123456789abcdef";
    static const char* capital = "0123456789ABCDEF";
    const char* digits = upper ? capital : lower;
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The buffer is sized for the largest digest and then cut to the real length: 16 bytes for MD5, 32
// for SHA-256.
Bytes digest(const EVP_MD* md, std::string_view text) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// Ciphertext followed by the 16-byte tag, as whoever hands texts to the program makes them.
Bytes seal(std::string_view plain, const Bytes& key, const Bytes& nonce) {
    // The cipher is picked from the key length: 16 bytes gives AES-128, 24 gives AES-192 and
    // anything else AES-256. The tests seal only with 16-, 24- and 32-byte keys.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm()
                               : key.size() == 24 ? EVP_aes_192_gcm()
                                                  : EVP_aes_256_gcm();
    // The unique_ptr frees the context on every return path.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // GCM ciphertext has the same length as the plaintext, so the buffer is that length plus 16
    // tag bytes.
    Bytes out(plain.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr), 1);
    // The IV length is set between the two init calls, so the second init, which takes the nonce,
    // uses the nonce's real length.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()), 1);
    // Update is skipped for empty plaintext, so an empty text seals to the tag alone: 16 bytes, or
    // 32 hex digits.
    if (!plain.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())), 1);
    }
    // Final adds no bytes in GCM but completes the tag, which must be done before the tag is read.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m), 1);
    // The tag goes right after the ciphertext, at offset plain.size(), which gives the
    // ciphertext-then-tag layout decrypt expects.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
    return out;
}

// The masked settings texts give a 32-byte key, so AES-256, and a 12-byte nonce.
std::string sealBuiltIn(std::string_view plain) {
    return hex(seal(plain, masked(kKeyText, kKeyMask), masked(kNonceText, kKeyMask)));
}

// The key is the SHA-256 of the version text (32 bytes, so AES-256), and the nonce is the first 12
// of MD5's 16 bytes.
std::string sealForVersion(std::string_view plain, const std::string& version) {
    Bytes nonce = digest(EVP_md5(), version);
    nonce.resize(12);
    return hex(seal(plain, digest(EVP_sha256(), version), nonce));
}

// Extra information for key source 2: nonce then key, masked, in hex.
std::string extraInfoFor(const Bytes& nonce, const Bytes& key) {
    // A 12-byte nonce and a 16-byte key make 28 bytes, which is 56 hex digits, all XORed with the
    // extra-info mask.
    Bytes info = nonce;
    info.insert(info.end(), key.begin(), key.end());
    for (auto& b : info) b ^= kExtraInfoMask;
    return hex(info);
}

class CryptoManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static initializer sets up the logger once per process, not once per test.
        static bool loggerReady = [] { Logger::setupLogger(); return true; }();
        (void)loggerReady;
        // The texts and masks are stored as JSON values; the masks are numbers, so a test can
        // later replace one with a value that does not fit in a byte.
        bundle.setInfo("QuillonCryptoKeyText", kKeyText);
        bundle.setInfo("QuillonCryptoNonceText", kNonceText);
        bundle.setInfo("QuillonCryptoKeyMask", kKeyMask);
        bundle.setInfo("QuillonCryptoExtraInfoMask", kExtraInfoMask);
    }

    // Every test goes through the one shared instance, which reads whatever bundle settings are
    // current at the time of the call.
    std::optional<std::string> decrypt(std::string_view text, std::int64_t type, std::string_view extra = "") {
        return CryptoManager::shared().decrypt(text, type, extra);
    }

    std::vector<std::string> logged() {
        // Flushing first makes lines still queued in the Logger reach the recorder.
        Logger::flush();
        return log.lines();
    }

    // The lines logged while `step` ran.
    template <typename Step>
    std::vector<std::string> loggedBy(Step&& step) {
        // Counting the lines first returns only those the step added; this assumes the recorder's
        // list only grows.
        std::size_t before = logged().size();
        step();
        auto lines = logged();
        return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
    }

    // Members are built in declaration order, so env exists before bundle uses env.root().
    TempEnvironment env;
    TestBundle bundle{env.root()};
    SystemLogRecorder log;
};

using HexDecoding = CryptoManagerTest;

TEST_F(HexDecoding, PairsOfUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Bytes> bytes;  // nullopt: odd number of characters
    } cases[] = {
        {"empty", "", Bytes{}},
        {"both cases", "0A0aFf", Bytes{10, 10, 255}},
        {"non-hex middle pair dropped", "0azz0b", Bytes{10, 11}},
        {"half-hex pair dropped", "0g1f", Bytes{0x1f}},
        {"plus and digit", "+a+F+0", Bytes{0x0a, 0x0f, 0x00}},
        {"minus and zero", "-0", Bytes{0x00}},
        {"minus and other digit dropped", "-1-a-F01", Bytes{0x01}},
        {"signs alone dropped", "++--+-", Bytes{}},
        {"blanks dropped", " a0 0 ", Bytes{}},
        {"precomposed letter is one character", "\u00e90a0", Bytes{0xa0}},
        {"combining mark joins its base", "0a\u03010b", Bytes{0x0b}},
        {"digit with combining mark is not a digit", "1\u0301f0a", Bytes{0x0a}},
        {"flag is one character", "\U0001F1E9\U0001F1EA0a0", Bytes{0xa0}},
        {"joined emoji is one character", "\U0001F469\u200D\U0001F4BB0ab", Bytes{0xab}},
        {"full-width digits are outside ASCII", "\uff10\uff11", Bytes{}},
        {"CR LF is one character", "\r\n0a0", Bytes{0xa0}},
        {"odd", "abc", std::nullopt},
        {"single digit", "0", std::nullopt},
        {"odd only by characters", "0a\u0301b", std::nullopt},
        {"odd with CR LF", "0a\r\n", std::nullopt},
        {"lone CR and LF are two", "0a\n\r", Bytes{0x0a}},
    };
    // Odd texts must log exactly the length line; dropped pairs and successful decodes log
    // nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = loggedBy([&] { EXPECT_EQ(CryptoManagerAccess::dataFromHex(c.text), c.bytes); });
        EXPECT_EQ(lines, c.bytes ? std::vector<std::string>{}
                                 : std::vector<std::string>{"Bad length of hexed text"});
    }
}

TEST_F(HexDecoding, LongTextsDecodeEveryPair) {
    // 65536 bytes make 131072 upper-case digits, all ASCII, so this exercises the shortcut path.
    Bytes bytes = randomBytes(65536, 5);
    EXPECT_EQ(CryptoManagerAccess::dataFromHex(hex(bytes, true)), bytes);
    // The same bytes behind a character outside ASCII go the segmenting way.
    auto decoded = CryptoManagerAccess::dataFromHex("\u00e9x" + hex(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
}

TEST_F(HexDecoding, SegmentingAgreesWithTheAsciiShortcut) {
    // "\u00e9x" is a pair that never parses and leaves the pairs behind it as
    // they were, but makes the decoder segment the whole text.
    const std::string alphabet = "0aF+-z \r\n";
    // A fixed seed makes any failing text come back on the next run.
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 11, so odd lengths, and their nullopt results, are compared too;
        // CR LF may land in a pair and count as one character on both paths.
        std::string text(random() % 12, ' ');
        for (auto& c : text) c = alphabet[random() % alphabet.size()];
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(CryptoManagerAccess::dataFromHex("\u00e9x" + text), CryptoManagerAccess::dataFromHex(text));
    }
}

TEST_F(CryptoManagerTest, EachKeySourceDecryptsWhatWasEncryptedForIt) {
    // The non-ASCII tail checks that valid UTF-8 output comes back unchanged; success logs
    // nothing.
    const std::string text = "{\"route\":{\"name\":\"r\",\"title\":\"Route\"},\"servers\":[]} \u00fc\u4e2d";
    EXPECT_EQ(decrypt(sealBuiltIn(text), kBuiltIn), text);
    EXPECT_EQ(decrypt(sealForVersion(text, "9.8.7"), kVersion), text);
    // Each AES key size goes through the extra-info source, with upper-case hex.
    for (std::size_t keyLength : {16u, 24u, 32u}) {
        SCOPED_TRACE(keyLength);
        Bytes key = randomBytes(keyLength, 1), nonce = randomBytes(12, 2);
        EXPECT_EQ(decrypt(hex(seal(text, key, nonce), true), kExtraInfo, extraInfoFor(nonce, key)), text);
    }
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(CryptoManagerTest, BuiltInAndVersionKeysIgnoreExtraInfo) {
    // Even odd-length extra info is never decoded for these sources, since no length line is
    // logged.
    EXPECT_EQ(decrypt(sealBuiltIn("a"), kBuiltIn, "odd"), "a");
    EXPECT_EQ(decrypt(sealForVersion("b", "9.8.7"), kVersion, "zz"), "b");
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(CryptoManagerTest, EmptyCiphertextWithItsTagIsTheEmptyText) {
    // 16 tag bytes make 32 hex digits; decrypting them gives the empty string, not nullopt.
    std::string sealed = sealBuiltIn("");
    ASSERT_EQ(sealed.size(), 32u);
    EXPECT_EQ(decrypt(sealed, kBuiltIn), "");
}

TEST_F(CryptoManagerTest, DroppedAndSignedPairsStillDecrypt) {
    // The first 4 hex digits are the first 2 bytes, and the inserted "zz" falls between two whole
    // pairs.
    std::string sealed = sealBuiltIn("hello");
    // A pair of letters z between two pairs is dropped and the rest closes up.
    EXPECT_EQ(decrypt(sealed.substr(0, 4) + "zz" + sealed.substr(4), kBuiltIn), "hello");

    // Bytes below 16 may come as a plus sign and a digit; zero also as "-0".
    Bytes small{0x00, 0x05, 0x0a};
    // The same key and nonce that sealBuiltIn uses.
    Bytes key = masked(kKeyText, kKeyMask), nonce = masked(kNonceText, kKeyMask);
    std::string plain(small.begin(), small.end());
    Bytes sealedSmall = seal(plain, key, nonce);
    std::string signedHex;
    // Each sealed byte is written as "-0" for 0, as "+" plus its single digit for 1 to 15, and as
    // two digits otherwise. For example, 0x05 gives hex "05", substr(1) keeps "5", and the result
    // is "+5".
    for (auto b : sealedSmall) {
        if (b == 0) signedHex += "-0";
        else if (b < 16) signedHex += "+" + hex({b}).substr(1);
        else signedHex += hex({b});
    }
    // The signed pairs decode to the same bytes, so the tag still checks.
    EXPECT_EQ(decrypt(signedHex, kBuiltIn), plain);
}

TEST_F(CryptoManagerTest, VersionKeyFollowsTheVersionText) {
    std::string sealed = sealForVersion("for 9.8.7", "9.8.7");
    // A new version text gives a new key and nonce, so text sealed for the old version fails
    // authentication and logs one failure line.
    bundle.setInfo("CFBundleShortVersionString", "9.8.8");
    EXPECT_EQ(decrypt(sealed, kVersion), std::nullopt);
    EXPECT_EQ(decrypt(sealForVersion("for 9.8.8", "9.8.8"), kVersion), "for 9.8.8");
    // Only the failed decrypt logs; the decrypt under the new version logs nothing.
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].rfind("Decrypto failed: ", 0), 0u);
}

TEST_F(CryptoManagerTest, MissingVersionTextGivesNothingSilently) {
    std::string sealed = sealForVersion("x", "9.8.7");
    // A version setting that is a number, or null, gives no version key at all, so decrypt returns
    // nullopt without logging, unlike a wrong version, which logs a failure.
    bundle.setInfo("CFBundleShortVersionString", 987);
    EXPECT_EQ(decrypt(sealed, kVersion), std::nullopt);
    bundle.setInfo("CFBundleShortVersionString", nullptr);
    EXPECT_EQ(decrypt(sealed, kVersion), std::nullopt);
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(CryptoManagerTest, UnusableBuiltInSettingsLogBadKeyAndNonce) {
    std::string sealed = sealBuiltIn("x");
    // Each pass builds a fresh bundle in its own subfolder with all the built-in settings except
    // the named one. Each pass must log exactly "Bad key & nonce". The extra-info mask is left out
    // because the built-in source does not need it.
    for (const char* key : {"QuillonCryptoKeyText", "QuillonCryptoNonceText", "QuillonCryptoKeyMask"}) {
        SCOPED_TRACE(key);
        TestBundle broken(env.root() / key);
        for (auto [k, v] : {std::pair<const char*, nlohmann::json>{"QuillonCryptoKeyText", kKeyText},
                            {"QuillonCryptoNonceText", kNonceText},
                            {"QuillonCryptoKeyMask", kKeyMask}})
            if (std::string(k) != key) broken.setInfo(k, v);
        auto lines = loggedBy([&] { EXPECT_EQ(decrypt(sealed, kBuiltIn), std::nullopt); });
        EXPECT_EQ(lines, std::vector<std::string>{"Bad key & nonce"});
    }
    // A mask setting that is no single byte is unusable too.
    bundle.setInfo("QuillonCryptoKeyMask", 256);
    EXPECT_EQ(decrypt(sealed, kBuiltIn), std::nullopt);
    // Three lines from the loop plus this one.
    EXPECT_EQ(log.count("Bad key & nonce"), 4u);
}

// Every case must return nullopt and log exactly the listed lines, in order. A "Decrypto failed: "
// entry is matched as a prefix, and the logged line must add a description after it.
TEST_F(CryptoManagerTest, FailuresGiveNoResultAndTheirLogLines) {
    const std::string text = "server list";
    const std::string good = sealBuiltIn(text);
    Bytes key = randomBytes(16, 3), nonce = randomBytes(12, 4);
    const std::string sealed2 = hex(seal(text, key, nonce));
    // Changes the low digit of byte i: "a3" becomes "a0", and a '0' becomes '1', so the byte
    // always changes.
    auto flipped = [](std::string hexText, std::size_t byteIndex) {
        char& c = hexText[byteIndex * 2 + 1];
        c = c == '0' ? '1' : '0';
        return hexText;
    };
    const std::string failed = "Decrypto failed: ";
    // Bad hex with an unknown type logs the length line and then the type line. Valid hex with an
    // unknown type logs nothing. Eleven bytes of extra info are too few for a 12-byte nonce and
    // log nothing, while twelve bytes leave an empty key and fail decryption. In "altered tag",
    // good.size()/2 - 1 is the index of the last byte, which lies in the tag.
    struct Case {
        const char* name;
        std::string text;
        std::int64_t type;
        std::string extra;
        std::vector<std::string> lines;  // a line ending in ": " is matched as a prefix
    } cases[] = {
        {"odd text, unknown type", "abc", 7, "", {"Bad length of hexed text", "Bad hexed string with type 7"}},
        {"odd text, negative type", good + "0", -2, "", {"Bad length of hexed text", "Bad hexed string with type -2"}},
        {"unknown type 0", good, 0, "", {}},
        {"unknown type 4", good, 4, "", {}},
        {"empty text", "", kBuiltIn, "", {failed}},
        {"shorter than the tag", good.substr(0, 30), kBuiltIn, "", {failed}},
        {"altered ciphertext", flipped(good, 0), kBuiltIn, "", {failed}},
        {"altered tag", flipped(good, good.size() / 2 - 1), kBuiltIn, "", {failed}},
        {"tag cut off", good.substr(0, good.size() - 2), kBuiltIn, "", {failed}},
        {"odd extra info", sealed2, kExtraInfo, extraInfoFor(nonce, key) + "f",
         {"Bad length of hexed text", "Bad extra info"}},
        {"11 bytes of extra info", sealed2, kExtraInfo, extraInfoFor(randomBytes(11, 4), {}), {}},
        {"12 bytes of extra info: empty key", sealed2, kExtraInfo, extraInfoFor(nonce, {}), {failed}},
        {"20-byte key", sealed2, kExtraInfo, extraInfoFor(nonce, randomBytes(20, 3)), {failed}},
        {"33-byte key", sealed2, kExtraInfo, extraInfoFor(nonce, randomBytes(33, 3)), {failed}},
        {"wrong key", sealed2, kExtraInfo, extraInfoFor(nonce, randomBytes(16, 9)), {failed}},
        {"wrong nonce", sealed2, kExtraInfo, extraInfoFor(randomBytes(12, 9), key), {failed}},
        {"unmasked extra info", sealed2, kExtraInfo, hex(nonce) + hex(key), {failed}},
        {"other key source", good, kVersion, "", {failed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = loggedBy([&] { EXPECT_EQ(decrypt(c.text, c.type, c.extra), std::nullopt); });
        // ASSERT stops the case on a count mismatch before the loop indexes past either vector.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A failure entry is matched by prefix, and the line must be longer than the prefix.
            if (c.lines[i] == failed) {
                EXPECT_EQ(lines[i].rfind(failed, 0), 0u) << lines[i];
                EXPECT_GT(lines[i].size(), failed.size()) << "the failure is described";
            } else {
                EXPECT_EQ(lines[i], c.lines[i]);
            }
        }
    }
}

TEST_F(CryptoManagerTest, DecryptedBytesMustBeUTF8) {
    // Decrypted bytes that are not valid UTF-8 give nullopt and log nothing. An embedded NUL is
    // valid.
    struct Case { const char* name; std::string bytes; bool valid; } cases[] = {
        {"ASCII with NUL", std::string("a\0b", 3), true},
        {"two, three and four bytes", "\u00fc\u20ac\U0010FFFF", true},
        {"lone continuation byte", "\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut short", "ok\xE2\x82", false},
        {"invalid lead byte", "\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = decrypt(sealBuiltIn(c.bytes), kBuiltIn);
        if (c.valid) {
            EXPECT_EQ(result, c.bytes);
        } else {
            EXPECT_EQ(result, std::nullopt);
        }
    }
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(CryptoManagerTest, DecryptsOnSeveralThreadsAtOnce) {
    // "bad" drops the first byte and appends "00", which keeps the length but makes authentication
    // fail.
    const std::string good = sealBuiltIn("list"), bad = good.substr(2) + "00";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (decrypt(good, kBuiltIn) != "list") ++wrong;
                if (decrypt(bad, kBuiltIn) != std::nullopt) ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    // Four threads times 200 bad decrypts make 800 failure lines; the good decrypts log nothing.
    EXPECT_EQ(logged().size(), 800u);
}

TEST(CryptoManager, OneSharedInstance) {
    // shared() returns the same object on every call.
    EXPECT_EQ(&CryptoManager::shared(), &CryptoManager::shared());
}

}  // namespace

namespace {

// Checks the real shipped bundle: a 32-character key text (AES-256), a 12-character nonce,
// printable ASCII and byte-sized masks. It then does a round trip through the built-in key source.
TEST(CryptoManager, ShippedKeyMaterialIsUsable) {
    TempEnvironment env;
    Bundle::setMain(QUILLON_BUNDLE_DIR);
    auto bundle = Bundle::main();
    auto keyText = bundle->string("QuillonCryptoKeyText").value_or("");
    auto nonceText = bundle->string("QuillonCryptoNonceText").value_or("");
    // The -1 default makes a missing setting fail the range check below.
    auto keyMask = bundle->integer("QuillonCryptoKeyMask").value_or(-1);
    auto extraInfoMask = bundle->integer("QuillonCryptoExtraInfoMask").value_or(-1);
    EXPECT_EQ(keyText.size(), 32u);
    EXPECT_EQ(nonceText.size(), 12u);
    // g_ascii_isgraph excludes the space, so the space is allowed separately.
    for (char c : keyText + nonceText) EXPECT_TRUE(g_ascii_isgraph(c) || c == ' ') << "printable ASCII";
    EXPECT_TRUE(keyMask >= 0 && keyMask <= 255);
    EXPECT_TRUE(extraInfoMask >= 0 && extraInfoMask <= 255);

    auto mask = static_cast<std::uint8_t>(keyMask);
    std::string sealed = hex(seal("shipped", masked(keyText, mask), masked(nonceText, mask)));
    EXPECT_EQ(CryptoManager::shared().decrypt(sealed, kBuiltIn, ""), "shipped");
    // Resets the main bundle so later tests do not read the shipped one.
    Bundle::setMain({});
}

}  // namespace
