#include "quillon/core/KeychainManager.h"

#include <algorithm>

#include <glib.h>

#include "quillon/core/PathHelper.h"

namespace quillon {
namespace {
constexpr const char* kAccount = "deviceIdentifier";
constexpr std::size_t kIdentifierLength = 24;
}  // namespace

KeychainManager& KeychainManager::shared() {
    // Never destroyed: a keyring call still under way when the program ends is
    // left to the process's end rather than cancelled while it is torn down.
    static KeychainManager* instance = new KeychainManager();
    return *instance;
}

KeychainManager::KeychainManager()
    : KeychainManager(GenericPasswordStore::secretService(PathHelper::shared().bundleIdentifier() + "-config"),
                      kKeyringTimeout) {}

KeychainManager::KeychainManager(std::unique_ptr<GenericPasswordStore> store, std::chrono::milliseconds timeout)
    : configKeychain_(std::move(store)), timeout_(timeout) {}

KeychainManager::~KeychainManager() { g_clear_handle_id(&timer_, g_source_remove); }

void KeychainManager::deviceIdentifier(IdentifierHandler done) {
    waiting_.push_back(std::move(done));
    if (waiting_.size() > 1) return;
    const std::uint64_t request = ++request_;
    timer_ = g_timeout_add(static_cast<guint>(timeout_.count()), onTimeout, this);
    configKeychain_->read(kAccount, [this, request](std::optional<std::string> value) {
        if (request != request_) return;
        if (value) return answer(*value);
        making_ = makeIdentifier();
        configKeychain_->write(kAccount, making_, [this, request, identifier = making_](bool) {
            // A failed write is not retried: the next read simply makes another identifier.
            if (request == request_) answer(identifier);
        });
    });
}

int KeychainManager::onTimeout(void* data) {
    auto* self = static_cast<KeychainManager*>(data);
    self->timer_ = 0;
    // The read failed; a write under way failed too, and what the keyring says
    // later about either is not heard.
    const std::string identifier = self->making_.empty() ? makeIdentifier() : self->making_;
    ++self->request_;
    self->configKeychain_->cancel();
    self->answer(identifier);
    return G_SOURCE_REMOVE;
}

void KeychainManager::answer(std::string identifier) {
    g_clear_handle_id(&timer_, g_source_remove);
    ++request_;
    making_.clear();
    // A waiting caller may ask again at once: that is a new read.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& done : waiting) done(identifier);
}

std::string KeychainManager::makeIdentifier() {
    gchar* uuid = g_uuid_string_random();
    std::string text(uuid);
    g_free(uuid);
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return g_ascii_toupper(c); });
    text.resize(kIdentifierLength);
    return text;
}

}  // namespace quillon
