#pragma once
// Reaches CryptoManager's hex decoder for the unit tests and the fuzzer.

#include "quillon/core/CryptoManager.h"

namespace quillon {

struct CryptoManagerAccess {
    static std::optional<std::vector<std::uint8_t>> dataFromHex(std::string_view text) {
        return CryptoManager::dataFromHex(text);
    }
};

}  // namespace quillon
