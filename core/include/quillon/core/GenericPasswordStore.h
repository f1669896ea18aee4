#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quillon {

// The generic-password items of one service in the user's keyring, one value
// per account.
class GenericPasswordStore {
public:
    virtual ~GenericPasswordStore() = default;

    // The account's value; nothing when there is no item or it cannot be read
    // (keyring unreachable or locked, a value that is no UTF-8).
    virtual std::optional<std::string> read(const std::string& account) = 0;
    // Gives every item of the account this value, or adds one; false on failure.
    virtual bool write(const std::string& account, const std::string& value) = 0;

    // The session's Secret Service (libsecret): items with the attributes
    // "service" and "account" in the default collection.
    static std::unique_ptr<GenericPasswordStore> secretService(std::string service);
};

}  // namespace quillon
