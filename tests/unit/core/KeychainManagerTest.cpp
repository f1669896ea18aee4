#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <gio/gio.h>

#include "TestEnvironment.h"
#include "quillon/core/GenericPasswordStore.h"
#include "quillon/core/KeychainManager.h"

namespace quillon {
struct KeychainManagerAccess {
    // An instance as the shared one is made: for the main bundle's identifier.
    static std::unique_ptr<KeychainManager> forMainBundle() {
        return std::unique_ptr<KeychainManager>(new KeychainManager());
    }
    static std::unique_ptr<KeychainManager> withStore(std::unique_ptr<GenericPasswordStore> store,
                                                      std::chrono::milliseconds timeout = KeychainManager::kKeyringTimeout) {
        return std::unique_ptr<KeychainManager>(new KeychainManager(std::move(store), timeout));
    }
};
}  // namespace quillon

using namespace quillon;
using namespace quillon::test;

namespace {

// An in-memory keyring that can refuse reading, writing or both, and that can
// hold its answers until the test gives them, as a keyring does behind a prompt.
struct MemoryKeyring {
    std::map<std::string, std::string> items;
    bool readFails = false;
    bool writeFails = false;
    bool holds = false;
    int reads = 0;
    int writes = 0;
    int cancels = 0;
    std::vector<std::function<void()>> held;

    // Gives the answers held so far, in the order they were asked for.
    void answerHeld() {
        auto answers = std::move(held);
        held.clear();
        for (auto& answer : answers) answer();
    }
};

class MemoryStore final : public GenericPasswordStore {
public:
    explicit MemoryStore(MemoryKeyring& keyring) : keyring_(keyring) {}
    void read(const std::string& account, ReadDone done) override {
        ++keyring_.reads;
        answer([this, account, done] {
            auto it = keyring_.items.find(account);
            done(keyring_.readFails || it == keyring_.items.end() ? std::nullopt
                                                                 : std::optional<std::string>(it->second));
        });
    }
    void write(const std::string& account, const std::string& value, WriteDone done) override {
        ++keyring_.writes;
        answer([this, account, value, done] {
            if (!keyring_.writeFails) keyring_.items[account] = value;
            done(!keyring_.writeFails);
        });
    }
    // A held answer stays held: the test may still give it, late.
    void cancel() override { ++keyring_.cancels; }

private:
    void answer(std::function<void()> answer) {
        if (keyring_.holds) keyring_.held.push_back(std::move(answer));
        else answer();
    }
    MemoryKeyring& keyring_;
};

std::unique_ptr<KeychainManager> managerOn(MemoryKeyring& keyring,
                                           std::chrono::milliseconds timeout = KeychainManager::kKeyringTimeout) {
    return KeychainManagerAccess::withStore(std::make_unique<MemoryStore>(keyring), timeout);
}

// The identifier that the manager hands over, running the main loop until it does.
std::string identifierOf(KeychainManager& manager) {
    std::optional<std::string> identifier;
    manager.deviceIdentifier([&](const std::string& value) { identifier = value; });
    EXPECT_TRUE(spinUntil([&] { return identifier.has_value(); }, 30000)) << "no identifier was handed over";
    return identifier.value_or("");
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
    std::string id = identifierOf(*manager);
    expectIdentifierForm(id);
    EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{"deviceIdentifier", id}}));
    EXPECT_EQ(identifierOf(*manager), id);
    EXPECT_EQ(keyring.writes, 1);
}

TEST(KeychainManager, IdentifiersAreRandomVersion4Digits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        MemoryKeyring keyring;
        std::string id = identifierOf(*managerOn(keyring));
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
        EXPECT_EQ(identifierOf(*managerOn(keyring)), stored);
        EXPECT_EQ(keyring.writes, 0);
    }
}

TEST(KeychainManager, FailedReadWritesANewIdentifierOverTheOldValue) {
    MemoryKeyring keyring;
    keyring.items["deviceIdentifier"] = "unreadable";
    keyring.readFails = true;
    std::string id = identifierOf(*managerOn(keyring));
    expectIdentifierForm(id);
    EXPECT_EQ(keyring.items["deviceIdentifier"], id);
}

TEST(KeychainManager, FailedWriteIsIgnoredAndTheNextReadMakesAnother) {
    MemoryKeyring keyring;
    keyring.writeFails = true;
    auto manager = managerOn(keyring);
    std::string first = identifierOf(*manager), second = identifierOf(*manager);
    expectIdentifierForm(first);
    EXPECT_NE(first, second);
    EXPECT_EQ(keyring.writes, 2);
    EXPECT_TRUE(keyring.items.empty());
}

// While the keyring waits on its prompt, further calls wait for the same read:
// one prompt, one identifier for all. Nothing is kept once they have it.
TEST(KeychainManager, CallsWhileTheKeyringIsBusyShareOneReadAndOneIdentifier) {
    for (const std::optional<std::string>& stored : {std::optional<std::string>("kept"), std::optional<std::string>()}) {
        SCOPED_TRACE(stored.value_or("nothing stored"));
        MemoryKeyring keyring;
        if (stored) keyring.items["deviceIdentifier"] = *stored;
        keyring.holds = true;
        auto manager = managerOn(keyring);
        std::vector<std::string> answers;
        for (int i = 0; i < 3; ++i) manager->deviceIdentifier([&](const std::string& id) { answers.push_back(id); });
        EXPECT_EQ(keyring.reads, 1);

        keyring.answerHeld();  // the read; a new identifier is then being written
        if (!stored) {
            EXPECT_TRUE(answers.empty());
            EXPECT_EQ(keyring.writes, 1);
            keyring.answerHeld();
        }
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers, std::vector<std::string>(3, keyring.items["deviceIdentifier"]));
        EXPECT_EQ(keyring.writes, stored ? 0 : 1);

        manager->deviceIdentifier([](const std::string&) {});
        EXPECT_EQ(keyring.reads, 2);
    }
}

// A keyring that has not answered in time (a prompt nobody answers, or none
// shown) counts as a failed read: the callers get a new identifier, the call
// under way is cancelled, and what the keyring says afterwards is not heard.
TEST(KeychainManager, AKeyringThatDoesNotAnswerInTimeIsAFailedRead) {
    for (const bool duringWrite : {false, true}) {
        SCOPED_TRACE(duringWrite ? "while writing" : "while reading");
        MemoryKeyring keyring;
        keyring.holds = true;
        auto manager = managerOn(keyring, std::chrono::milliseconds(50));
        int answers = 0;
        std::string identifier;
        manager->deviceIdentifier([&](const std::string& id) { ++answers, identifier = id; });
        if (duringWrite) {
            keyring.answerHeld();
            ASSERT_EQ(keyring.writes, 1);
        }
        ASSERT_TRUE(spinUntil([&] { return answers == 1; }));
        expectIdentifierForm(identifier);
        EXPECT_EQ(keyring.cancels, 1);
        // A write that timed out hands over the identifier it was writing;
        // after a read that timed out, nothing is written.
        EXPECT_EQ(keyring.writes, duringWrite ? 1 : 0);

        keyring.answerHeld();
        spinFor(100);
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(keyring.reads, 1);
        EXPECT_EQ(keyring.writes, duringWrite ? 1 : 0);
        if (duringWrite) {
            EXPECT_EQ(keyring.items["deviceIdentifier"], identifier);
        }

        // The next call reads again and is answered on its own.
        keyring.holds = false;
        keyring.items["deviceIdentifier"] = "later";
        EXPECT_EQ(identifierOf(*manager), "later");
        EXPECT_EQ(answers, 1);
    }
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
    std::string id = identifierOf(*manager);
    expectIdentifierForm(id);
    EXPECT_EQ(secretTool({"lookup", "service", service, "account", "deviceIdentifier"}), id);
    EXPECT_EQ(identifierOf(*manager), id);
    // A new instance (a restarted program) finds the same item.
    EXPECT_EQ(identifierOf(*KeychainManagerAccess::forMainBundle()), id);
}

TEST_F(SecretServiceKeychain, ValueStoredByOtherMeansIsReturnedUnchanged) {
    ASSERT_TRUE(secretTool({"store", "--label=other", "service", service, "account", "deviceIdentifier"},
                           "short lower-case"));
    auto manager = KeychainManagerAccess::forMainBundle();
    EXPECT_EQ(identifierOf(*manager), "short lower-case");
    EXPECT_EQ(identifierOf(*manager), "short lower-case");
}

TEST_F(SecretServiceKeychain, UnreadableValueIsReplacedByANewIdentifier) {
    // Bytes that are no UTF-8, stored by another client.
    ASSERT_TRUE(secretTool({"store", "--label=other", "service", service, "account", "deviceIdentifier"},
                           "\\377\\376"));
    auto manager = KeychainManagerAccess::forMainBundle();
    std::string id = identifierOf(*manager);
    expectIdentifierForm(id);
    EXPECT_EQ(identifierOf(*manager), id);
    EXPECT_EQ(secretTool({"lookup", "service", service, "account", "deviceIdentifier"}), id);
}

TEST_F(SecretServiceKeychain, OtherAccountsAndServicesAreLeftAlone) {
    ASSERT_TRUE(secretTool({"store", "--label=other", "service", service, "account", "other"}, "kept"));
    ASSERT_TRUE(secretTool({"store", "--label=other", "service", service + "x", "account", "deviceIdentifier"},
                           "kept too"));
    std::string id = identifierOf(*KeychainManagerAccess::forMainBundle());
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
    std::string first = identifierOf(*manager);
    std::string second = identifierOf(*manager);
    std::fprintf(stderr, "identifiers %s %s\n", first.c_str(), second.c_str());
    std::exit(first != second ? 0 : 1);
}

TEST(SecretServiceUnreachable, EveryReadGivesANewIdentifier) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readTwiceWithoutSecretService(), ::testing::ExitedWithCode(0),
                "identifiers [0-9A-F]+ [0-9A-F]+");
}

// A session bus of this process's own with a Secret Service whose one item is
// locked and whose prompts stay open until answered
// (tests/fixtures/keyring/secret_service.py).
class LockedKeyring {
public:
    explicit LockedKeyring(TempEnvironment& env) : log_(env.root() / "secret-service-calls.txt") {
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        env.setVariable("DBUS_SESSION_BUS_ADDRESS", firstLine(bus_));
        service_ = spawn({fixture("keyring/secret_service.py").string(), log_.string(), "held value"});
        firstLine(service_);  // "ready"
    }
    ~LockedKeyring() {
        for (GSubprocess* process : {service_, bus_}) {
            g_subprocess_force_exit(process);
            g_subprocess_wait(process, nullptr, nullptr);
            g_object_unref(process);
        }
    }
    // The calls that the service took so far, one name a line.
    std::string calls() const { return readFile(log_); }
    // How many of them had that name.
    int count(const std::string& name) const {
        const std::string all = "\n" + calls(), line = "\n" + name + "\n";
        int found = 0;
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++found;
        return found;
    }
    // The user answers the open prompt.
    void answerPrompt() { g_subprocess_send_signal(service_, SIGUSR1); }

private:
    static GSubprocess* spawn(const std::vector<std::string>& argv) {
        std::vector<const gchar*> args;
        for (const auto& a : argv) args.push_back(a.c_str());
        args.push_back(nullptr);
        return g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr);
    }
    static std::string firstLine(GSubprocess* process) {
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
        gchar* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        std::string text = line ? line : "";
        g_free(line);
        g_object_unref(lines);
        return text;
    }

    std::filesystem::path log_;
    GSubprocess* bus_ = nullptr;
    GSubprocess* service_ = nullptr;
};

// The store's read waits on the keyring's prompt without holding the main
// loop; cancelled, it fails and dismisses the prompt; answered, it gives the
// value.
bool readsBehindAPrompt() {
    TempEnvironment env;
    LockedKeyring keyring(env);
    auto store = GenericPasswordStore::secretService("app.quillon.Test-config");
    std::vector<std::optional<std::string>> values;
    auto read = [&] {
        store->read("deviceIdentifier", [&](std::optional<std::string> value) { values.push_back(std::move(value)); });
    };

    read();
    bool ok = spinUntil([&] { return keyring.count("Prompt") == 1; }) && values.empty();
    store->cancel();
    ok = ok && spinUntil([&] { return values.size() == 1 && keyring.count("Dismiss") == 1; });
    read();
    ok = ok && spinUntil([&] { return keyring.count("Prompt") == 2; }) && values.size() == 1;
    keyring.answerPrompt();
    ok = ok && spinUntil([&] { return values.size() == 2; });
    std::fprintf(stderr, "read %zu values: %s, %s\n%s", values.size(), values.size() > 0 ? values[0].value_or("nothing").c_str() : "-",
                 values.size() > 1 ? values[1].value_or("nothing").c_str() : "-", keyring.calls().c_str());
    return ok && values == std::vector<std::optional<std::string>>{std::nullopt, "held value"};
}

// In a child process, so that no bus connection made earlier is reused.
[[noreturn]] void readBehindAPrompt() { std::exit(readsBehindAPrompt() ? 0 : 1); }

TEST(SecretServicePrompt, AReadWaitsForThePromptAndACancelledOneDismissesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readBehindAPrompt(), ::testing::ExitedWithCode(0), "read 2 values: nothing, held value");
}

}  // namespace
