#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include <glib.h>

#include "TestEnvironment.h"
#include "quillon/core/GenericPasswordStore.h"
#include "quillon/core/KeychainManager.h"

namespace quillon {
struct KeychainManagerAccess {
    // An instance as the shared one is made: for the main bundle's identifier.
    static std::unique_ptr<KeychainManager> forMainBundle() {
        return std::unique_ptr<KeychainManager>(new KeychainManager());
    }
    static std::unique_ptr<KeychainManager> withStore(std::unique_ptr<GenericPasswordStore> store) {
        return std::unique_ptr<KeychainManager>(new KeychainManager(std::move(store)));
    }
};
}  // namespace quillon

using namespace quillon;
using namespace quillon::test;

namespace {

// An in-memory keyring that can refuse reading, writing or both.
struct MemoryKeyring {
    std::map<std::string, std::string> items;
    bool readFails = false;
    bool writeFails = false;
    int writes = 0;
};

class MemoryStore final : public GenericPasswordStore {
public:
    explicit MemoryStore(MemoryKeyring& keyring) : keyring_(keyring) {}
    std::optional<std::string> read(const std::string& account) override {
        auto it = keyring_.items.find(account);
        if (keyring_.readFails || it == keyring_.items.end()) return std::nullopt;
        return it->second;
    }
    bool write(const std::string& account, const std::string& value) override {
        ++keyring_.writes;
        if (keyring_.writeFails) return false;
        keyring_.items[account] = value;
        return true;
    }

private:
    MemoryKeyring& keyring_;
};

std::unique_ptr<KeychainManager> managerOn(MemoryKeyring& keyring) {
    return KeychainManagerAccess::withStore(std::make_unique<MemoryStore>(keyring));
}

// 24 upper-case hexadecimal digits of a version-4 UUID: the 13th digit is the
// version, the 17th the variant.
void expectIdentifierForm(const std::string& id) {
    ASSERT_EQ(id.size(), 24u) << id;
    for (char c : id) EXPECT_TRUE(g_ascii_isdigit(c) || (c >= 'A' && c <= 'F')) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89AB").find(id[16]), std::string::npos) << id;
}

TEST(KeychainManager, FirstReadMakesAndStoresTheIdentifier) {
    MemoryKeyring keyring;
    auto manager = managerOn(keyring);
    std::string id = manager->deviceIdentifier();
    expectIdentifierForm(id);
    EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{"deviceIdentifier", id}}));
    EXPECT_EQ(manager->deviceIdentifier(), id);
    EXPECT_EQ(keyring.writes, 1);
}

TEST(KeychainManager, IdentifiersAreRandomVersion4Digits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        MemoryKeyring keyring;
        std::string id = managerOn(keyring)->deviceIdentifier();
        expectIdentifierForm(id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(KeychainManager, StoredValueIsReturnedUnchanged) {
    for (std::string stored : {std::string(), std::string("lower-case value"), std::string(100, 'x'),
                               std::string("\u00fcber")}) {
        MemoryKeyring keyring;
        keyring.items["deviceIdentifier"] = stored;
        EXPECT_EQ(managerOn(keyring)->deviceIdentifier(), stored);
        EXPECT_EQ(keyring.writes, 0);
    }
}

TEST(KeychainManager, FailedReadWritesANewIdentifierOverTheOldValue) {
    MemoryKeyring keyring;
    keyring.items["deviceIdentifier"] = "unreadable";
    keyring.readFails = true;
    std::string id = managerOn(keyring)->deviceIdentifier();
    expectIdentifierForm(id);
    EXPECT_EQ(keyring.items["deviceIdentifier"], id);
}

TEST(KeychainManager, FailedWriteIsIgnoredAndTheNextReadMakesAnother) {
    MemoryKeyring keyring;
    keyring.writeFails = true;
    auto manager = managerOn(keyring);
    std::string first = manager->deviceIdentifier(), second = manager->deviceIdentifier();
    expectIdentifierForm(first);
    EXPECT_NE(first, second);
    EXPECT_EQ(keyring.writes, 2);
    EXPECT_TRUE(keyring.items.empty());
}

TEST(KeychainManager, OneSharedInstance) {
    EXPECT_EQ(&KeychainManager::shared(), &KeychainManager::shared());
}

// The session's real Secret Service. scripts/test runs the tests on a private
// bus with an unlocked gnome-keyring and sets QUILLON_TEST_SESSION; elsewhere
// these tests would reach the user's own keyring, so they skip.
class SecretServiceKeychain : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QUILLON_TEST_SESSION"))
            GTEST_SKIP() << "needs the private session bus and keyring of scripts/test";
        // Every test has a service of its own: parallel runs share the keyring daemon.
        gchar* unique = g_uuid_string_random();
        bundle.setInfo("CFBundleIdentifier", std::string("app.quillon.Test.") + unique);
        service = std::string("app.quillon.Test.") + unique + "-config";
        g_free(unique);
    }

    // secret-tool, a client of the same keyring that is not ours; `secret` is a
    // printf format, so that it can hold any bytes.
    static std::optional<std::string> secretTool(std::vector<std::string> args, const std::string& secret = {}) {
        std::string command = "secret-tool";
        for (auto& a : args) command += " '" + a + "'";
        if (args.front() == "store") command = "printf '" + secret + "' | " + command;
        gchar* out = nullptr;
        gint status = 0;
        const gchar* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                          &out, nullptr, &status, nullptr))
            return std::nullopt;
        std::string text(out ? out : "");
        g_free(out);
        if (!g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
        return text;
    }

    TempEnvironment env;
    TestBundle bundle{env.root()};
    std::string service;
};

TEST_F(SecretServiceKeychain, FirstReadAddsTheItemAndLaterReadsFindIt) {
    auto manager = KeychainManagerAccess::forMainBundle();
    std::string id = manager->deviceIdentifier();
    expectIdentifierForm(id);
    EXPECT_EQ(secretTool({"lookup", "service", service, "account", "deviceIdentifier"}), id);
    EXPECT_EQ(manager->deviceIdentifier(), id);
    // A new instance (a restarted program) finds the same item.
    EXPECT_EQ(KeychainManagerAccess::forMainBundle()->deviceIdentifier(), id);
}

TEST_F(SecretServiceKeychain, ValueStoredByOtherMeansIsReturnedUnchanged) {
    ASSERT_TRUE(secretTool({"store", "--label=other", "service", service, "account", "deviceIdentifier"},
                           "short lower-case"));
    auto manager = KeychainManagerAccess::forMainBundle();
    EXPECT_EQ(manager->deviceIdentifier(), "short lower-case");
    EXPECT_EQ(manager->deviceIdentifier(), "short lower-case");
}

TEST_F(SecretServiceKeychain, UnreadableValueIsReplacedByANewIdentifier) {
    // Bytes that are no UTF-8, stored by another client.
    ASSERT_TRUE(secretTool({"store", "--label=other", "service", service, "account", "deviceIdentifier"},
                           "\\377\\376"));
    auto manager = KeychainManagerAccess::forMainBundle();
    std::string id = manager->deviceIdentifier();
    expectIdentifierForm(id);
    EXPECT_EQ(manager->deviceIdentifier(), id);
    EXPECT_EQ(secretTool({"lookup", "service", service, "account", "deviceIdentifier"}), id);
}

TEST_F(SecretServiceKeychain, OtherAccountsAndServicesAreLeftAlone) {
    ASSERT_TRUE(secretTool({"store", "--label=other", "service", service, "account", "other"}, "kept"));
    ASSERT_TRUE(secretTool({"store", "--label=other", "service", service + "x", "account", "deviceIdentifier"},
                           "kept too"));
    std::string id = KeychainManagerAccess::forMainBundle()->deviceIdentifier();
    expectIdentifierForm(id);
    EXPECT_EQ(secretTool({"lookup", "service", service, "account", "other"}), "kept");
    EXPECT_EQ(secretTool({"lookup", "service", service + "x", "account", "deviceIdentifier"}), "kept too");
}

// No Secret Service at all: every read and every write fails, so every read
// gives a new identifier. Runs in a child process of its own, so that no bus
// connection made earlier in this process is reused.
[[noreturn]] void readTwiceWithoutSecretService() {
    TempEnvironment env;
    TestBundle bundle(env.root());
    env.setVariable("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (env.root() / "no-bus").string());
    auto manager = KeychainManagerAccess::forMainBundle();
    std::string first = manager->deviceIdentifier();
    std::string second = manager->deviceIdentifier();
    std::fprintf(stderr, "identifiers %s %s\n", first.c_str(), second.c_str());
    std::exit(first != second ? 0 : 1);
}

TEST(SecretServiceUnreachable, EveryReadGivesANewIdentifier) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readTwiceWithoutSecretService(), ::testing::ExitedWithCode(0),
                "identifiers [0-9A-F]+ [0-9A-F]+");
}

}  // namespace
