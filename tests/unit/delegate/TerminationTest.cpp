// The program's own termination path, with Core's proxy facade behind it: a
// fixture engine and a helper tool that records its calls.
#include <filesystem>

#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "app/delegate/AppDelegate.h"
#include "platform/fake/FakeApplication.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"
#include "quillon/core/ProxyManager.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::SystemLogRecorder;
using test::TempEnvironment;
using test::TestBundle;

class TerminationTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle.setInfo("QuillonSystemSupportDirectory", (env.root() / "libexec").string());
        fs::create_directories(helper().parent_path());
        fs::copy_file(test::fixture("proxy/record_arguments"), helper());
        const fs::path engineDir = PathHelper::shared().applicationDirectory() + "/tunnelcli";
        fs::create_directories(engineDir);
        fs::copy_file(test::fixture("engine/tunnelcli"), engineDir / "tunnelcli");
        Logger::setupLogger();
        application.setDelegate(&delegate);
    }

    fs::path helper() const { return env.root() / "libexec/QuillonTest/proxy_conf_helper"; }
    std::string helperCalls() const { return test::readFile(helper().string() + ".calls"); }

    TempEnvironment env;
    TestBundle bundle{env.root()};
    SystemLogRecorder log;
    FakeApplication application;
    AppDelegate delegate;  // the program's own services
};

TEST_F(TerminationTest, QuittingWhileTheProxyRunsStopsTheEngineAndSwitchesTheSystemProxyOff) {
    ProxyManager::shared().setupProxyConfig("c", 1087);
    ASSERT_TRUE(ProxyManager::shared().startProxy([] {}));
    ASSERT_EQ(helperCalls(), "--mode\nglobal\n--port\n1087\n--\n");

    application.terminate();

    EXPECT_EQ(helperCalls(), "--mode\nglobal\n--port\n1087\n--\n"
                             "--mode\noff\n--port\n1087\n--\n");
    EXPECT_TRUE(test::waitUntil([&] {
        Logger::flush();
        return log.count("Tunnelcli stopped.") == 1;
    }));
    // The engine ends a moment after it was asked to.
    EXPECT_TRUE(test::waitUntil([] { return !ProxyManager::shared().isRunning(); }));
}

// The program does not end before the engine it stopped, even one that
// ignores its termination request.
TEST_F(TerminationTest, QuittingWaitsForAnEngineThatIgnoresItsStop) {
    env.setVariable("QUILLON_TEST_ENGINE_TERM_DELAY", "never");
    const fs::path appDir = PathHelper::shared().applicationDirectory();
    ProxyManager::shared().setupProxyConfig("c", 1087);
    ASSERT_TRUE(ProxyManager::shared().startProxy([] {}));
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(appDir / "engine.args"); }));  // its trap is set
    const int engine = nlohmann::json::parse(test::readFile(appDir / "proxy-state.json"))["engine"]["pid"];

    application.terminate();

    EXPECT_FALSE(ProxyManager::shared().isRunning());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(engine)));
    EXPECT_FALSE(fs::exists(appDir / "proxy-state.json"));
    Logger::flush();
    EXPECT_EQ(log.count("Tunnelcli stopped."), 1u);
}

TEST_F(TerminationTest, QuittingWhileTheProxyIsIdleRunsNothing) {
    application.terminate();
    EXPECT_EQ(helperCalls(), "");
}

}  // namespace
}  // namespace quillon
