#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillon/core/GenericPasswordStore.h"

namespace quillon {

// The installation's identifier, kept in the user's keyring under the service
// "<bundle identifier>-config" and the account "deviceIdentifier".
//
// The keyring may keep a read waiting on a prompt for as long as the user
// leaves it open, so the identifier is handed over when the keyring has
// answered, and the main loop never waits for it. Used on the main thread.
class KeychainManager {
public:
    using IdentifierHandler = std::function<void(const std::string& identifier)>;

    // How long the keyring has for reading and, when needed, writing the
    // identifier: long enough to type a password into its prompt, short enough
    // that a session without a prompter gives the page its answer.
    static constexpr std::chrono::milliseconds kKeyringTimeout{30000};

    static KeychainManager& shared();

    // Hands `done` the stored identifier, or a new one (24 upper-case
    // hexadecimal digits of a random UUID) that is stored first; now or later,
    // on the main context. Reads the keyring every time; calls that come while
    // a read is under way share its answer, so the user sees one prompt and all
    // of them get one identifier. A keyring that has not answered within
    // kKeyringTimeout has failed the read, or the write when it got that far:
    // its call is cancelled (which dismisses a prompt), nothing more is
    // written, and a new identifier is handed over.
    void deviceIdentifier(IdentifierHandler done);

    ~KeychainManager();
    KeychainManager(const KeychainManager&) = delete;
    KeychainManager& operator=(const KeychainManager&) = delete;

private:
    KeychainManager();
    KeychainManager(std::unique_ptr<GenericPasswordStore> store, std::chrono::milliseconds timeout);

    static std::string makeIdentifier();
    // Hands the identifier to everyone waiting and ends the request.
    void answer(std::string identifier);
    static int onTimeout(void* self);

    std::unique_ptr<GenericPasswordStore> configKeychain_;
    std::chrono::milliseconds timeout_;
    // Whoever waits for the request under way; none when there is none.
    std::vector<IdentifierHandler> waiting_;
    // The new identifier being written, if any.
    std::string making_;
    // Numbers the requests: the store's outcome for one that has ended (timed
    // out) is not heard.
    std::uint64_t request_ = 0;
    unsigned timer_ = 0;  // the time-out's source

    friend struct KeychainManagerAccess;  // tests give it a store of their own
};

}  // namespace quillon
