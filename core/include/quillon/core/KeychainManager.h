#pragma once

#include <memory>
#include <string>

#include "quillon/core/GenericPasswordStore.h"

namespace quillon {

// The installation's identifier, kept in the user's keyring under the service
// "<bundle identifier>-config" and the account "deviceIdentifier".
class KeychainManager {
public:
    static KeychainManager& shared();

    // The stored identifier, or a new one (24 upper-case hexadecimal digits of
    // a random UUID) that is stored first. Reads the keyring every time.
    std::string deviceIdentifier() const;

    KeychainManager(const KeychainManager&) = delete;
    KeychainManager& operator=(const KeychainManager&) = delete;

private:
    KeychainManager();
    explicit KeychainManager(std::unique_ptr<GenericPasswordStore> store);

    static std::string makeIdentifier();

    std::unique_ptr<GenericPasswordStore> configKeychain_;

    friend struct KeychainManagerAccess;  // tests give it a store of their own
};

}  // namespace quillon
