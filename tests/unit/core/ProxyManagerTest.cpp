#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "HttpClient.h"
#include "ProxyTestSupport.h"
#include "ProcessIdentity.h"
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
                if (!process->waitUntilExit(std::chrono::seconds(2))) process->kill();  // one that ignores SIGTERM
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

// A start right after a stop waits for the stopped engine's end, in either
// mode, and never runs two engines at once.
TEST_F(ProxyManagerTest, AStartRightAfterAStopWaitsForTheStoppedEngine) {
    installEngine();
    t.env.setVariable("QUILLON_TEST_ENGINE_TERM_DELAY", "0.2");
    manager.setupProxyConfig("c", 1087);
    for (std::string pac : {std::string(), kPac}) {
        SCOPED_TRACE(pac.empty() ? "global" : "auto");
        t.log.clear();
        fs::remove(appDir() / "engine.args");
        conf.pacContent = pac;
        ASSERT_TRUE(start());
        auto old = engine();
        ASSERT_TRUE(waitUntil([&] { return fs::exists(appDir() / "engine.args"); }));  // its trap is set
        manager.stopProxy();
        EXPECT_TRUE(start()) << manager.lastError;
        EXPECT_EQ(manager.lastError, "");
        EXPECT_FALSE(old->isRunning());
        EXPECT_NE(engine(), old);
        EXPECT_TRUE(manager.isRunning());
        EXPECT_EQ(t.log.count("Tunnelcli stopped."), 1u);
        manager.stopProxy();
        EXPECT_TRUE(manager.waitForEngineEnd());
    }
    EXPECT_EQ(terminalCalls, 0);
    EXPECT_EQ(t.log.count("Tunnelcli terminated."), 0u);
}

// An engine that ignores its termination request is killed: a later start
// runs, and the program's termination is never left with an engine.
TEST_F(ProxyManagerTest, AnEngineThatIgnoresItsStopEndsAndTheNextStartRuns) {
    installEngine();
    t.env.setVariable("QUILLON_TEST_ENGINE_TERM_DELAY", "never");
    conf.pacContent.clear();
    manager.setupProxyConfig("c", 1087);
    ASSERT_TRUE(start());
    auto stubborn = engine();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(appDir() / "engine.args"); }));
    manager.stopProxy();
    EXPECT_TRUE(start()) << manager.lastError;
    EXPECT_EQ(stubborn->terminationStatus(), SIGKILL);
    EXPECT_NE(engine(), stubborn);
    EXPECT_EQ(t.log.count("Tunnelcli stopped."), 1u);

    // As at termination: stop, then wait for the end.
    auto second = engine();
    ASSERT_TRUE(waitUntil([&] { return readFile(appDir() / "engine.args").size() > 0; }));
    manager.stopProxy();
    EXPECT_TRUE(manager.waitForEngineEnd());
    EXPECT_FALSE(second->isRunning());
    EXPECT_EQ(engine(), nullptr);
    EXPECT_EQ(t.log.count("Tunnelcli stopped."), 2u);
    EXPECT_EQ(terminalCalls, 0);
    EXPECT_EQ(t.log.count("Tunnelcli terminated."), 0u);
}

// A configuration that could not be written fails the start before anything
// is set; the next good write lets it run.
TEST_F(ProxyManagerTest, AStartFailsWhileTheLastConfigurationCouldNotBeWritten) {
    installEngine();
    manager.setupProxyConfig("first", 1087);
    // A folder where the file goes: the write fails as on a full disk.
    fs::remove(appDir() / "tunnelcli.conf");
    fs::create_directories(appDir() / "tunnelcli.conf/kept");
    manager.setupProxyConfig("second", 1087);
    EXPECT_EQ(manager.lastError, "");
    EXPECT_FALSE(start());
    EXPECT_EQ(manager.lastError, "启动代理服务失败");
    EXPECT_TRUE(t.helperCalls().empty());
    EXPECT_EQ(engine(), nullptr);

    fs::remove_all(appDir() / "tunnelcli.conf");
    manager.setupProxyConfig("third", 1087);
    EXPECT_TRUE(start());
    EXPECT_EQ(readFile(appDir() / "tunnelcli.conf"), "third");
    manager.stopProxy();
}

// Only a helper tool that refuses its arguments fails the start; one that
// finds no desktop settings, or reports a failure of its own, does not.
TEST_F(ProxyManagerTest, AHelperThatRefusesItsArgumentsFailsTheStart) {
    installEngine();
    t.installHelper("proxy/exiting_helper");
    conf.pacContent.clear();
    manager.setupProxyConfig("c", 1087);
    const std::string noDesktop = "proxy_conf_helper: no desktop proxy settings found (gsettings or kwriteconfig)\n";
    struct Case { std::string status, note; bool started; };
    for (const Case& c : {Case{"2", "proxy_conf_helper: invalid port: 0\n", false}, Case{"1", noDesktop, true},
                          Case{"3", "cannot change the proxy settings\n", true}}) {
        SCOPED_TRACE(c.status);
        t.log.clear();
        t.env.setVariable("QUILLON_TEST_HELPER_STATUS", c.status);
        t.env.setVariable("QUILLON_TEST_HELPER_NOTE", c.note);
        EXPECT_EQ(start(), c.started);
        EXPECT_EQ(manager.lastError, c.started ? "" : "设置系统代理失败");
        EXPECT_EQ(engine() != nullptr, c.started);
        EXPECT_EQ(t.log.count(c.note), 1u);
        manager.stopProxy();
        EXPECT_TRUE(manager.waitForEngineEnd());
    }

    // The shipped tool refuses the port 0 that a script's NaN becomes.
    fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "resources/proxy_conf_helper", t.helper(),
                  fs::copy_options::overwrite_existing);
    manager.setupProxyConfig("c", 0);
    EXPECT_FALSE(start());
    EXPECT_EQ(manager.lastError, "设置系统代理失败");
    EXPECT_FALSE(manager.isRunning());
}

// What is set and started is on record until it is switched off and ended.
TEST_F(ProxyManagerTest, TheStateRecordFollowsTheSystemProxyAndTheEngine) {
    installEngine();
    conf.pacContent = kPac;
    manager.setupProxyConfig("c", 1087);
    const fs::path file = appDir() / "proxy-state.json";
    ASSERT_TRUE(start());
    const std::string url = t.helperCalls().at(0).at(3);
    auto record = nlohmann::json::parse(readFile(file));
    EXPECT_EQ(record["owner"]["pid"], getpid());
    EXPECT_EQ(record["systemProxy"], (nlohmann::json{{"mode", "auto"}, {"port", 1087},
                                                      {"pacPort", std::stoi(url.substr(17))}, {"pacURL", url}}));
    const pid_t pid = engine()->pid();
    EXPECT_EQ(record["engine"], (nlohmann::json{{"pid", pid},
                                                 {"startTime", *ProcessIdentity::startTime(pid)},
                                                 {"path", TunnelcliHelper::shared()->tunnelCliDir() + "tunnelcli"}}));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));

    manager.stopProxy();
    ASSERT_TRUE(manager.waitForEngineEnd());
    EXPECT_FALSE(fs::exists(file));

    // An engine that ended by itself leaves the system proxy on record.
    conf.pacContent.clear();
    ASSERT_TRUE(start());
    endEngine();
    ASSERT_TRUE(waitUntil([&] { return !engine(); }));
    record = nlohmann::json::parse(readFile(file));
    EXPECT_EQ(record["systemProxy"]["mode"], "global");
    EXPECT_EQ(record["systemProxy"]["pacURL"], "http://127.0.0.1:-1/proxy.pac");
    EXPECT_FALSE(record.contains("engine"));
    manager.stopProxy();
    EXPECT_FALSE(fs::exists(file));
}

// A record of a run that is no longer alive is mended at the next start: the
// "off" call with what it recorded, and its engine ended only when that
// process is still the engine.
TEST_F(ProxyManagerTest, AStartMendsWhatAnEarlierRunLeftBehind) {
    const fs::path file = appDir() / "proxy-state.json";
    const std::string url = "http://127.0.0.1:7165/proxy.pac";
    const std::uint64_t ourStart = *ProcessIdentity::startTime(getpid());
    struct Case { std::string name; bool ownerAlive, sameStart, sameExecutable, ended; };
    for (const Case& c : {Case{"left behind", false, true, true, true},
                          Case{"the id now names a later process", false, false, true, false},
                          Case{"another program", false, true, false, false},
                          Case{"its run still lives", true, true, true, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(t.helper().string() + ".calls");
        t.log.clear();
        auto candidate = Process::create();
        candidate->setLaunchPath("/bin/sleep");
        candidate->setArguments({"30"});
        candidate->launch();
        const std::uint64_t started = *ProcessIdentity::startTime(candidate->pid());
        nlohmann::json record = {
            {"owner", {{"pid", getpid()}, {"startTime", c.ownerAlive ? ourStart : ourStart + 1}}},
            {"systemProxy", {{"mode", "auto"}, {"port", 1087}, {"pacPort", 7165}, {"pacURL", url}}},
            {"engine", {{"pid", candidate->pid()}, {"startTime", c.sameStart ? started : started + 1},
                        {"path", c.sameExecutable ? "/bin/sleep" : "/bin/true"}}}};
        writeFile(file, record.dump());

        ProxyManager next;
        next.initialize();
        EXPECT_EQ(candidate->waitUntilExit(std::chrono::seconds(5)), c.ended);
        EXPECT_EQ(fs::exists(file), c.ownerAlive);
        if (c.ownerAlive) {
            EXPECT_TRUE(t.helperCalls().empty());
        } else {
            EXPECT_EQ(t.helperCalls(), (std::vector<Call>{{"--mode", "off", "--port", "1087", "--pac-url", url}}));
            EXPECT_EQ(t.log.countPrefix("Switched off the system proxy (mode auto, port 1087, PAC URL " + url), 1u);
        }
        EXPECT_EQ(t.log.countPrefix("Ended the engine (process "), c.ended ? 1u : 0u);
        candidate->kill();
        candidate->waitUntilExit();
    }

    // A record that cannot be read names nothing to mend.
    fs::remove(t.helper().string() + ".calls");
    writeFile(file, "{\"owner\": {\"pid\"");
    ProxyManager next;
    next.initialize();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(t.helperCalls().empty());
}
