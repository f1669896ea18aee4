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
    static KeychainManager instance;
    return instance;
}

KeychainManager::KeychainManager()
    : KeychainManager(GenericPasswordStore::secretService(PathHelper::shared().bundleIdentifier() + "-config")) {}

KeychainManager::KeychainManager(std::unique_ptr<GenericPasswordStore> store) : configKeychain_(std::move(store)) {}

std::string KeychainManager::deviceIdentifier() const {
    if (auto stored = configKeychain_->read(kAccount)) return *stored;
    std::string identifier = makeIdentifier();
    // A failed write is not retried: the next read simply makes another identifier.
    (void)configKeychain_->write(kAccount, identifier);
    return identifier;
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
