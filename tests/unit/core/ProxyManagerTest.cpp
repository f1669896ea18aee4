#include <gtest/gtest.h>

#include <atomic>

#include "HttpClient.h"
#include "ProxyTestSupport.h"
#include "TunnelcliHelper.h"
#include "quillon/core/PacServer.h"
#include "quillon/core/ProxyConfHelper.h"
#include "quillon/core/ProxyManager.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;

namespace {

const std::string kPac = pacOfThisProcess();

class ProxyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TunnelcliHelper::replaceShared(TunnelcliHelper::create());
        t.installHelper("proxy/record_arguments");
        fs::create_directories(appDir());
    }

    void TearDown() override {
        // Never leave an engine behind; let every handler finish before the recorder goes.
        for (auto& weak : engines) {
            if (auto process = weak.lock()) {
                process->terminate();
                process->waitUntilExit();
            }
        }
        for (auto& weak : engines) EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
        Logger::flush();
    }

    fs::path appDir() const { return t.env.dataHome() / "QuillonTest"; }

    void installEngine() {
        auto dir = fs::path(TunnelcliHelper::shared()->tunnelCliDir());
        fs::create_directories(dir);
        fs::copy_file(fixture("engine/tunnelcli"), dir / "tunnelcli", fs::copy_options::overwrite_existing);
    }

    bool start() {
        bool started = manager.startProxy([this] { ++terminalCalls; });
        if (auto process = TunnelcliHelper::shared()->clientProcess()) engines.push_back(process);
        return started;
    }

    std::shared_ptr<Process> engine() const { return TunnelcliHelper::shared()->clientProcess(); }

    // Makes the fixture engine end by itself.
    void endEngine() { writeFile(appDir() / "engine.exit", ""); }

    bool waitForLine(const std::string& line, std::size_t count = 1) {
        return waitUntil([&] { return t.log.count(line) >= count; });
    }

    ProxyTestBundle t;
    ProxyConfHelper& conf = ProxyConfHelper::shared();
    ProxyManager manager;
    std::vector<std::weak_ptr<Process>> engines;
    std::atomic<int> terminalCalls = 0;
};

}  // namespace

TEST_F(ProxyManagerTest, AutomaticStartRefusesASecondStartAndStopsCleanly) {
    installEngine();
    conf.pacContent = kPac;
    manager.setupProxyConfig("engine configuration", 1087);
    EXPECT_EQ(readFile(appDir() / "tunnelcli.conf"), "engine configuration");

    ASSERT_TRUE(start());
    EXPECT_EQ(manager.lastError, "");
    EXPECT_TRUE(manager.isRunning());
    auto calls = t.helperCalls();
    ASSERT_EQ(calls.size(), 1u);
    std::string url = calls[0].at(3);
    EXPECT_EQ(fetch("GET", url).body, kPac);
    std::string engineArgs = appDir().string() + "\n-f\ntunnelcli.conf\n";
    EXPECT_TRUE(waitUntil([&] { return readFile(appDir() / "engine.args") == engineArgs; }));

    auto first = engine();
    EXPECT_FALSE(start());
    EXPECT_EQ(manager.lastError, "服务已经启动");
    EXPECT_EQ(t.helperCalls().size(), 1u);
    EXPECT_EQ(engine(), first);

    manager.stopProxy();
    EXPECT_EQ(manager.lastError, "");
    EXPECT_EQ(t.helperCalls().at(1), (Call{"--mode", "off", "--port", "1087", "--pac-url", url}));
    EXPECT_FALSE(serves(url, kPac));
    EXPECT_TRUE(waitForLine("Tunnelcli stopped."));
    EXPECT_TRUE(waitUntil([&] { return !engine(); }));
    EXPECT_FALSE(manager.isRunning());
    EXPECT_EQ(terminalCalls, 0);
    EXPECT_EQ(t.log.count("Tunnelcli terminated."), 0u);

    // Idle and clean: stopping again runs nothing.
    manager.stopProxy();
    EXPECT_EQ(t.helperCalls().size(), 2u);
}

TEST_F(ProxyManagerTest, GlobalStartBeforeAnyConfigurationUsesPortZero) {
    installEngine();
    ASSERT_TRUE(start());
    EXPECT_TRUE(manager.isRunning());
    EXPECT_EQ(t.helperCalls(), (std::vector<Call>{{"--mode", "global", "--port", "0"}}));
    EXPECT_EQ(conf.webServer(), nullptr);

    manager.stopProxy();
    EXPECT_EQ(t.helperCalls().at(1),
              (Call{"--mode", "off", "--port", "0", "--pac-url", "http://127.0.0.1:-1/proxy.pac"}));
    EXPECT_TRUE(waitForLine("Tunnelcli stopped."));
}

TEST_F(ProxyManagerTest, SystemProxyFailuresSetTheirTextsAndStartNoEngine) {
    installEngine();
    // PAC server: every draw lands on a port that is taken.
    auto blocker = std::make_unique<PortBlocker>(7150);
    ASSERT_TRUE(blocker->bound());
    conf.setRandomSource([] { return std::uint64_t{1}; });  // always 7150
    conf.pacContent = kPac;
    EXPECT_FALSE(start());
    EXPECT_EQ(manager.lastError, "代理配置服务启动失败");
    EXPECT_TRUE(t.helperCalls().empty());
    blocker.reset();
    conf.setRandomSource(ProxyConfHelper::secureRandom);

    // Helper tool missing, in either mode.
    fs::remove(t.helper());
    for (std::string pac : {kPac, std::string()}) {
        conf.pacContent = pac;
        EXPECT_FALSE(start());
        EXPECT_EQ(manager.lastError, "设置系统代理失败");
        EXPECT_EQ(engine(), nullptr);
        EXPECT_FALSE(manager.isRunning());
        EXPECT_EQ(manager.lastError, "");
    }
    // The automatic attempt's PAC server kept serving until the global one stopped it.
    ASSERT_NE(conf.webServer(), nullptr);
    EXPECT_FALSE(conf.webServer()->isRunning());
    EXPECT_EQ(terminalCalls, 0);
}

// Mend: an engine that fails to launch must not leave the system proxy pointing at nothing.
TEST_F(ProxyManagerTest, EngineLaunchFailureSwitchesTheSystemProxyOffAgain) {
    manager.setupProxyConfig("c", 1087);
    struct Case { std::string pac; std::string mode; };
    for (const Case& c : {Case{kPac, "auto"}, Case{"", "global"}}) {
        SCOPED_TRACE(c.mode);
        fs::remove(t.helper().string() + ".calls");
        t.log.clear();
        conf.pacContent = c.pac;
        EXPECT_FALSE(start());
        EXPECT_EQ(manager.lastError, "启动代理服务失败");
        EXPECT_EQ(t.log.countPrefix("Exception thrown: "), 1u);

        auto calls = t.helperCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].at(1), c.mode);
        std::string url = c.mode == "auto" ? calls[0].at(3) : ProxyConfHelper::pacURL(-1);
        EXPECT_EQ(calls[1], (Call{"--mode", "off", "--port", "1087", "--pac-url", url}));
        if (c.mode == "auto") {
            EXPECT_FALSE(conf.webServer()->isRunning());
            EXPECT_FALSE(serves(url, kPac));
        }
        // Nothing is left to switch off.
        manager.stopProxy();
        EXPECT_EQ(t.helperCalls().size(), 2u);
    }
}

// Mend: after the engine's own end, stopProxy still switches off what this process set.
TEST_F(ProxyManagerTest, StopAfterTheEnginesOwnEndSwitchesOffAndStopsThePacServer) {
    installEngine();
    conf.pacContent = kPac;
    manager.setupProxyConfig("c", 1087);
    ASSERT_TRUE(start());
    std::string url = t.helperCalls().at(0).at(3);

    endEngine();
    ASSERT_TRUE(waitForLine("Tunnelcli terminated."));
    EXPECT_EQ(terminalCalls, 1);
    EXPECT_TRUE(waitUntil([&] { return !engine(); }));
    EXPECT_FALSE(manager.isRunning());
    // Left set until the stop: the PAC server still answers.
    EXPECT_EQ(fetch("GET", url).body, kPac);

    manager.stopProxy();
    EXPECT_EQ(manager.lastError, "");
    EXPECT_EQ(t.helperCalls().at(1), (Call{"--mode", "off", "--port", "1087", "--pac-url", url}));
    EXPECT_FALSE(serves(url, kPac));
    manager.stopProxy();
    EXPECT_EQ(t.helperCalls().size(), 2u);
    EXPECT_EQ(terminalCalls, 1);
    EXPECT_EQ(t.log.count("Tunnelcli terminated."), 1u);
    EXPECT_EQ(t.log.count("Tunnelcli stopped."), 0u);
}

// Mend: a start after the mode changed first stops the engine that still runs.
TEST_F(ProxyManagerTest, AStartAfterTheModeChangedStopsTheOldEngineFirst) {
    installEngine();
    manager.setupProxyConfig("c", 1087);
    ASSERT_TRUE(start());
    auto old = engine();
    conf.pacContent = kPac;
    EXPECT_FALSE(manager.isRunning());

    ASSERT_TRUE(start());
    EXPECT_EQ(t.log.count("Tunnelcli stopped."), 1u);
    EXPECT_FALSE(old->isRunning());
    EXPECT_NE(engine(), old);
    EXPECT_TRUE(manager.isRunning());
    auto calls = t.helperCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].at(1), "auto");

    manager.stopProxy();
    EXPECT_TRUE(waitForLine("Tunnelcli stopped.", 2));
    EXPECT_EQ(terminalCalls, 0);
    EXPECT_EQ(t.log.count("Tunnelcli terminated."), 0u);
}

TEST_F(ProxyManagerTest, AStopAfterTheModeChangedEndsTheEngineAndSwitchesOff) {
    installEngine();
    manager.setupProxyConfig("c", 1087);
    ASSERT_TRUE(start());
    conf.pacContent = kPac;
    manager.stopProxy();
    EXPECT_EQ(t.helperCalls().at(1),
              (Call{"--mode", "off", "--port", "1087", "--pac-url", "http://127.0.0.1:-1/proxy.pac"}));
    EXPECT_TRUE(waitForLine("Tunnelcli stopped."));
    EXPECT_TRUE(waitUntil([&] { return !engine(); }));
    EXPECT_EQ(terminalCalls, 0);
}

TEST_F(ProxyManagerTest, InitializeInstallsTheHelperThenTheEngine) {
    fs::remove(t.helper());
    t.bundle.setInfo("QuillonAdministratorRunner", t.bundle.addResource("proxy/administrator_runner").string());
    t.bundle.addResource("proxy/record_arguments", "install_helper.sh");
    t.bundle.addResource("engine/install_ok.sh", "install_tunnelcli.sh");
    manager.lastError = "kept";
    manager.initialize();
    EXPECT_EQ(manager.lastError, "kept");
    EXPECT_EQ(recordedCalls(t.bundle.resources() / "administrator_runner").size(), 1u);
    EXPECT_EQ(readFile(t.env.home() / "install.runs"), "1:[]\n");
    auto entries = t.log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, "Install ProxyHelper success");
    EXPECT_EQ(entries[1].second, "Install tunnelcli succeeded.");
}
