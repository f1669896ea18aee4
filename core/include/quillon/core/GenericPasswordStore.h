#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillon {

// The generic-password items of one service in the user's keyring, one value
// per account.
//
// The keyring may hold a call for as long as the user leaves its prompt open
// (to unlock a locked keyring), so reads and writes only start here: each hands
// its outcome to `done` exactly once, now or later, on the main context of the
// thread that started it. A store that is destroyed first drops the outcomes.
class GenericPasswordStore {
public:
    using ReadDone = std::function<void(std::optional<std::string> value)>;
    using WriteDone = std::function<void(bool written)>;

    virtual ~GenericPasswordStore() = default;

    // The account's value; nothing when there is no item or it cannot be read
    // (keyring unreachable or locked, its prompt dismissed, a value that is no
    // UTF-8, the read cancelled).
    virtual void read(const std::string& account, ReadDone done) = 0;
    // Gives every item of the account this value, or adds one; false on failure.
    virtual void write(const std::string& account, const std::string& value, WriteDone done) = 0;
    // Ends every read and write under way as a failure, dismissing a prompt
    // they opened. Later reads and writes are not affected.
    virtual void cancel() = 0;

    // The session's Secret Service (libsecret): items with the attributes
    // "service" and "account" in the default collection.
    static std::unique_ptr<GenericPasswordStore> secretService(std::string service);
};

}  // namespace quillon
