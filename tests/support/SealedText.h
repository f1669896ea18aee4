/*
 * Encrypts a text with AES-256-GCM under a key and a nonce that are both derived from a version
 * string, and returns lowercase hex of the ciphertext followed by the 16-byte tag.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace quillon::test {

// A text sealed as the page hands it over with key source 3 (the bundle's
// version): hexadecimal ciphertext followed by its tag. Link OpenSSL's crypto.
inline std::string sealForVersion(std::string_view plain, std::string_view version) {
    unsigned char key[EVP_MAX_MD_SIZE];
    unsigned char nonce[EVP_MAX_MD_SIZE];
    unsigned keyLength = 0, nonceLength = 0;
    // SHA-256 gives the 32 bytes that AES-256 needs; MD5 gives 16, of which only the first 12 are
    // used once the IV length is set to 12.
    EVP_Digest(version.data(), version.size(), key, &keyLength, EVP_sha256(), nullptr);
    EVP_Digest(version.data(), version.size(), nonce, &nonceLength, EVP_md5(), nullptr);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // GCM output is as long as its input, so e.g. 3 plain bytes give 3 cipher bytes, the tag at
    // offset 3, and 38 hex digits in all.
    std::vector<unsigned char> out(plain.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce);
    if (!plain.empty())
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : out) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

}  // namespace quillon::test
