/*
 * Checks how `SoftwareUpdater` reports update checks through the notification center. Each test
 * starts a private `dbus-daemon` and points `DBUS_SYSTEM_BUS_ADDRESS` at it. A scripted package
 * service can then run on that bus, logging every call it receives to a file. A test starts the
 * service, asks for a check, and pumps the main loop until a notification appears. It then
 * compares that notification and the logged calls with what each mode of the service should
 * produce.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <gio/gio.h>

#include "TestEnvironment.h"
#include "app/service/SoftwareUpdater.h"
#include "platform/fake/FakeNotificationCenter.h"

using namespace quillon;
using namespace quillon::test;

namespace {

// A child whose first output line is awaited; ended with the test.
class Service {
public:
    // Spawns the child with its stdout piped and blocks reading one line from it, so construction
    // returns only once the child has printed a line or closed its output.
    explicit Service(const std::vector<std::string>& argv) {
        std::vector<const char*> args;
        for (const auto& a : argv) args.push_back(a.c_str());
        args.push_back(nullptr);
        process_ = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr);
        // If the spawn fails, the first line stays empty and the destructor has nothing to end.
        if (!process_) return;
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
        char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        firstLine_ = line ? line : "";
        g_free(line);
        g_object_unref(lines);
    }
    // The child is force-ended and waited for, so no process outlives the test.
    ~Service() {
        if (!process_) return;
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    const std::string& firstLine() const { return firstLine_; }

private:
    GSubprocess* process_ = nullptr;
    std::string firstLine_;
};

// Runs pending main-loop work without blocking until the condition holds. It sleeps 1 ms whenever
// nothing was dispatched, so the wait does not spin, and it returns false once the timeout passes.
bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

// A private bus in the place of the system bus, with or without the package
// service on it. The updater is looked for once per process, and every test
// runs in a process of its own.
class SoftwareUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        NotificationCenter::setDefaultCenter(center);
        // The bus member is built before `SetUp`, and `--print-address=1` makes the daemon print
        // its address to stdout, so its first line is the address to use.
        env.setVariable("DBUS_SYSTEM_BUS_ADDRESS", bus.firstLine());
        // The bus goes before this process does.
        if (GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
            // The shared system connection would otherwise end this process when the daemon is
            // killed at the end of the test.
            g_dbus_connection_set_exit_on_close(system, FALSE);
            g_object_unref(system);
        }
    }

    std::unique_ptr<Service> startPackageService(const std::string& mode = "") {
        auto service = std::make_unique<Service>(
            std::vector<std::string>{fixture("updater/packagekit.py").string(), log().string(), mode});
        // The service prints "ready" once it is on the bus; anything else means it failed to
        // start.
        EXPECT_EQ(service->firstLine(), "ready");
        return service;
    }
    std::filesystem::path log() const { return env.root() / "packagekit.log"; }

    TempEnvironment env;
    TestBundle bundle{env.root()};
    Service bus{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    std::shared_ptr<FakeNotificationCenter> center = std::make_shared<FakeNotificationCenter>();
};

// Whether the package service's name has an owner on the bus.
bool packageServiceOnBus() {
    // A failed connection or a call that gets no reply within 5000 ms counts as no owner.
    GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!system) return false;
    GVariant* reply = g_dbus_connection_call_sync(system, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.PackageKit"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(system);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

// Every check ends in one notification, whatever its outcome.
TEST_F(SoftwareUpdaterTest, EveryOutcomeOfACheckIsShownOnce) {
    struct Case {
        std::string mode, title, text, calls;  // calls: those after SearchFiles
    };
    const Case cases[] = {
        {"", "有可用的更新", "QuillonTest 可以更新到 2.0（软件包 quillon），请用系统的软件更新安装。",
         "RefreshCache\nGetUpdates\n"},
        {"current", "已是最新版本", "QuillonTest 1.0 是最新版本（软件包 quillon）。", "RefreshCache\nGetUpdates\n"},
        {"unpackaged", "无法检查更新", "QuillonTest 不是从系统的软件包安装的，软件包服务无从检查它的更新。", ""},
        {"failing", "无法检查更新", "软件包服务报告了错误：cannot reach the mirror", "RefreshCache\n"},
    };
    std::shared_ptr<SoftwareUpdater> updater;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The log and delivered notifications are cleared so each case checks only its own calls
        // and outcome.
        std::filesystem::remove(log());
        center->removeAllDeliveredNotifications();
        auto packages = startPackageService(c.mode);
        // The updater is created once, after the first service is running, and reused for every
        // later case.
        if (!updater) updater = SoftwareUpdater::shared();
        ASSERT_TRUE(updater);
        updater->checkForUpdates();
        ASSERT_TRUE(pumpUntil([&] { return !center->deliveredNotifications().empty(); }));
        // Nothing more comes after the outcome.
        pumpUntil([] { return false; }, 200);
        const auto shown = center->deliveredNotifications();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, c.title);
        EXPECT_EQ(shown[0].informativeText, c.text);
        const std::string calls = readFile(log());
        // `rfind` at position 0 tests that the log begins with "SearchFiles /".
        EXPECT_EQ(calls.rfind("SearchFiles /", 0), 0u) << calls;
        // Everything after the first line must match, so an extra or missing call fails the case.
        EXPECT_EQ(calls.substr(calls.find('\n') + 1), c.calls);
        packages.reset();
        // Waiting until the name has no owner lets the next case's service claim it afresh.
        ASSERT_TRUE(pumpUntil([] { return !packageServiceOnBus(); }));
    }
}

// Without the package service there is no updater, and a check says so.
TEST_F(SoftwareUpdaterTest, WithoutThePackageServiceACheckSaysItCannotBeMade) {
    // No package service is started here, so no updater exists, yet `checkShared` still delivers
    // exactly one notification.
    EXPECT_FALSE(SoftwareUpdater::shared());
    SoftwareUpdater::checkShared();
    const auto shown = center->deliveredNotifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "无法检查更新");
    EXPECT_EQ(shown[0].informativeText, "系统中没有软件包服务（PackageKit），无法检查更新。");
}

}  // namespace
