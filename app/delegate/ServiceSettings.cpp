/*
 * Checks a fixed table of Info.json keys against the bundle and logs one warning for each key that
 * is unset, naming the key and what fails without it. Each entry says whether its key is read as
 * an integer or as a text; the values themselves never reach the log.
 */
#include "app/delegate/ServiceSettings.h"

#include <string>

#include "quillon/core/Logger.h"

namespace quillon {
namespace {

struct ServiceSetting {
    const char* key;
    bool number;
    const char* consequence;
};

// Each entry holds the key, whether it is read as an integer, and the consequence text for its
// warning.
constexpr ServiceSetting kServiceSettings[] = {
    {"QuillonProbeReplyText", false, "every server will be reported as unavailable (MAINTAIN)"},
    {"QuillonCryptoKeyText", false, "texts sealed with the built-in key cannot be decrypted"},
    {"QuillonCryptoNonceText", false, "texts sealed with the built-in key cannot be decrypted"},
    {"QuillonCryptoKeyMask", true, "texts sealed with the built-in key cannot be decrypted"},
    {"QuillonCryptoExtraInfoMask", true, "texts sealed with a key in their extra info cannot be decrypted"},
};

// A number counts as set whenever the bundle yields an integer, zero included; a text counts only
// when present and non-empty.
bool isSet(const Bundle& bundle, const ServiceSetting& setting) {
    if (setting.number) return bundle.integer(setting.key).has_value();
    const auto text = bundle.string(setting.key);
    return text && !text->empty();
}

}  // namespace

void warnAboutUnsetServiceSettings(const Bundle& bundle) {
    for (const auto& setting : kServiceSettings)
        if (!isSet(bundle, setting))
            Logger::warning(std::string("Service setting ") + setting.key + " is not set in Info.json: " +
                            setting.consequence);
}

}  // namespace quillon
