/*
 * Exercises ProxyManager's start, stop and initialize paths against a recording helper tool and a
 * fixture engine, all inside a per-test environment held by ProxyTestBundle. Each test first
 * arranges the configuration, the PAC content and any files. It then calls startProxy, stopProxy
 * or initialize and checks four things: the helper tool's recorded argument lists, whether the PAC
 * URL still serves, the engine process, and the log lines and proxy-state.json record. The shared
 * ProxyConfHelper's pacContent picks the mode, with non-empty content giving auto and empty giving
 * global. setupProxyConfig and installEngine must come before a start that is meant to succeed.
 * The fixture keeps weak pointers to every engine it sees so that TearDown can end them. It also
 * counts the end callback that start passes to startProxy.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "HttpClient.h"
#include "ProxyTestSupport.h"
#include "quillon/core/ProcessIdentity.h"
#include "StandInDesktop.h"
#include "TunnelcliHelper.h"
#include "quillon/core/PacServer.h"
#include "quillon/core/ProxyConfHelper.h"
#include "quillon/core/ProxyManager.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;

namespace {

// Computed once before any test runs; it is the PAC body that fetch must return from the served
// URL.
const std::string kPac = pacOfThisProcess();

// The kernel's boot id is 36 characters of UUID text followed by a newline, so the substring drops
// the newline. Records are compared against this exact text.
std::string bootId() { return readFile("/proc/sys/kernel/random/boot_id").substr(0, 36); }

// Each test gets a fresh fixture. ProxyConfHelper stays a process-wide singleton, so its
// pacContent and random source carry over unless a test resets them.
class ProxyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A new shared TunnelcliHelper keeps an engine process from an earlier test from showing
        // up as this test's clientProcess.
        TunnelcliHelper::replaceShared(TunnelcliHelper::create());
        // The helper tool writes each run's arguments to a calls file, which helperCalls reads
        // back as one Call per run.
        t.installHelper("proxy/record_arguments");
        fs::create_directories(appDir());
    }

    void TearDown() override {
        // Never leave an engine behind; let every handler finish before the recorder goes.
        for (auto& weak : engines) {
            // lock succeeds only while something still holds the process, so engines that were
            // already released are skipped.
            if (auto process = weak.lock()) {
                process->terminate();
                if (!process->waitUntilExit(std::chrono::seconds(2))) process->kill();  // one that ignores SIGTERM
                // After a kill the wait has no limit, so TearDown never returns with the engine
                // alive.
                process->waitUntilExit();
            }
        }
        // A weak pointer expires only once every owner, exit handlers included, has let go of the
        // process. Waiting here keeps those handlers from outliving the log recorder.
        for (auto& weak : engines) EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
        Logger::flush();
    }

    // tunnelcli.conf, proxy-state.json, proxy.lock, engine.args and engine.exit all live in this
    // folder.
    fs::path appDir() const { return t.env.dataHome() / "QuillonTest"; }

    void installEngine() {
        auto dir = fs::path(TunnelcliHelper::shared()->tunnelCliDir());
        fs::create_directories(dir);
        // overwrite_existing lets a test install the engine again without copy_file throwing.
        fs::copy_file(fixture("engine/tunnelcli"), dir / "tunnelcli", fs::copy_options::overwrite_existing);
    }

    bool start() {
        // The callback counts how often the manager reports the engine's own end. Requested stops
        // are expected to leave it untouched.
        bool started = manager.startProxy([this] { ++terminalCalls; });
        // The current client process is recorded even when the start is refused, for example the
        // engine of an earlier start. Duplicates do no harm because TearDown locks each pointer.
        if (auto process = TunnelcliHelper::shared()->clientProcess()) engines.push_back(process);
        return started;
    }

    std::shared_ptr<Process> engine() const { return TunnelcliHelper::shared()->clientProcess(); }

    // Makes the fixture engine end by itself.
    void endEngine() { writeFile(appDir() / "engine.exit", ""); }

    // The check is "at least count", so with count 2 it waits for the second matching line and not
    // merely the first.
    bool waitForLine(const std::string& line, std::size_t count = 1) {
        return waitUntil([&] { return t.log.count(line) >= count; });
    }

    ProxyTestBundle t;
    ProxyConfHelper& conf = ProxyConfHelper::shared();
    ProxyManager manager;
    std::vector<std::weak_ptr<Process>> engines;
    // Atomic because waitUntil reads it while the callback may increment it.
    std::atomic<int> terminalCalls = 0;
};

}  // namespace

TEST_F(ProxyManagerTest, AutomaticStartRefusesASecondStartAndStopsCleanly) {
    installEngine();
    conf.pacContent = kPac;
    // setupProxyConfig writes the configuration text to tunnelcli.conf at once; the next line
    // reads it back.
    manager.setupProxyConfig("engine configuration", 1087);
    EXPECT_EQ(readFile(appDir() / "tunnelcli.conf"), "engine configuration");

    ASSERT_TRUE(start());
    EXPECT_EQ(manager.lastError, "");
    EXPECT_TRUE(manager.isRunning());
    auto calls = t.helperCalls();
    ASSERT_EQ(calls.size(), 1u);
    std::string url = calls[0].at(3);
    EXPECT_EQ(fetch("GET", url).body, kPac);
    // The fixture engine writes its working directory followed by each argument, one per line. The
    // engine is therefore expected to run in appDir with "-f tunnelcli.conf".
    std::string engineArgs = appDir().string() + "\n-f\ntunnelcli.conf\n";
    EXPECT_TRUE(waitUntil([&] { return readFile(appDir() / "engine.args") == engineArgs; }));

    auto first = engine();
    // A second start while one runs is refused without running the helper tool again or replacing
    // the engine.
    EXPECT_FALSE(start());
    EXPECT_EQ(manager.lastError, "服务已经启动");
    EXPECT_EQ(t.helperCalls().size(), 1u);
    EXPECT_EQ(engine(), first);

    manager.stopProxy();
    EXPECT_EQ(manager.lastError, "");
    // The "off" run repeats the mode's port and the same PAC URL, so the helper tool can undo
    // exactly what it set.
    EXPECT_EQ(t.helperCalls().at(1), (Call{"--mode", "off", "--port", "1087", "--pac-url", url}));
    // Stopping also shuts the PAC server, so the URL no longer answers with the PAC body.
    EXPECT_FALSE(serves(url, kPac));
    EXPECT_TRUE(waitForLine("Tunnelcli stopped."));
    EXPECT_TRUE(waitUntil([&] { return !engine(); }));
    EXPECT_FALSE(manager.isRunning());
    // A requested stop is logged as "stopped", never as "terminated", and does not call the end
    // callback.
    EXPECT_EQ(terminalCalls, 0);
    EXPECT_EQ(t.log.count("Tunnelcli terminated."), 0u);

    // Idle and clean: stopping again runs nothing.
    manager.stopProxy();
    EXPECT_EQ(t.helperCalls().size(), 2u);
}

TEST_F(ProxyManagerTest, GlobalStartStopsWithoutAMadeUpPacAddress) {
    installEngine();
    manager.setupProxyConfig("c", 1087);
    ASSERT_TRUE(start());
    EXPECT_TRUE(manager.isRunning());
    // With empty PAC content the start runs in global mode: the helper tool gets no --pac-url and
    // no web server is created.
    EXPECT_EQ(t.helperCalls(), (std::vector<Call>{{"--mode", "global", "--port", "1087"}}));
    EXPECT_EQ(conf.webServer(), nullptr);

    manager.stopProxy();
    EXPECT_EQ(t.helperCalls().at(1), (Call{"--mode", "off", "--port", "1087"}));
    EXPECT_TRUE(waitForLine("Tunnelcli stopped."));
}

// A start that cannot work sets nothing: no helper run, no PAC server, no
// engine; the log says why.
TEST_F(ProxyManagerTest, AStartThatCannotWorkSetsNothing) {
    // Each case arranges on top of what earlier cases left, because the manager is shared across
    // the loop.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error, why;
    };
    const std::string config = (appDir() / "tunnelcli.conf").string();
    // Order matters. The engine is installed only in the last case, so each earlier case must fail
    // on its own cause before the engine check. "configuration gone" deletes the file that
    // setupProxyConfig just wrote.
    const Case cases[] = {
        {"nothing configured", [] {}, "启动代理服务失败", "no port has been configured"},
        {"port 0", [&] { manager.setupProxyConfig("c", 0); }, "启动代理服务失败", "the configured port 0 is no port"},
        {"configuration gone", [&] { manager.setupProxyConfig("c", 1087); fs::remove(config); },
         "启动代理服务失败", "no configuration has been written to " + config},
        {"no engine", [&] { manager.setupProxyConfig("c", 1087); }, "启动代理服务失败",
         "the engine " + TunnelcliHelper::shared()->tunnelCliDir() + "tunnelcli is missing or not executable"},
        {"no helper tool", [&] { manager.setupProxyConfig("c", 1087); installEngine(); fs::remove(t.helper()); },
         "设置系统代理失败", "the helper tool " + t.helper().string() + " is missing or not executable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.log.clear();
        c.arrange();
        // Every case is tried in auto and then global mode, which is why the log line is expected
        // twice.
        for (const std::string& pac : {kPac, std::string()}) {
            conf.pacContent = pac;
            EXPECT_FALSE(start());
            EXPECT_EQ(manager.lastError, c.error);
            EXPECT_EQ(engine(), nullptr);
        }
        EXPECT_EQ(t.log.count("The proxy was not started: " + c.why), 2u);
        EXPECT_EQ(t.helperCalls(), std::vector<Call>{});
        EXPECT_EQ(conf.webServer(), nullptr);
        // No engine.args means the fixture engine never ran, and no proxy-state.json means nothing
        // was put on record.
        EXPECT_FALSE(fs::exists(appDir() / "engine.args"));
        EXPECT_FALSE(fs::exists(appDir() / "proxy-state.json"));
    }
}

TEST_F(ProxyManagerTest, SystemProxyFailuresSetTheirTextsAndStartNoEngine) {
    installEngine();
    manager.setupProxyConfig("c", 1087);
    // PAC server: every draw lands on a port that is taken.
    auto blocker = std::make_unique<PortBlocker>(7150);
    ASSERT_TRUE(blocker->bound());
    conf.setRandomSource([] { return std::uint64_t{1}; });  // always 7150
    conf.pacContent = kPac;
    EXPECT_FALSE(start());
    // A PAC server that cannot bind fails the start before the helper tool is run.
    EXPECT_EQ(manager.lastError, "代理配置服务启动失败");
    EXPECT_TRUE(t.helperCalls().empty());
    // Releasing the port and restoring the secure random source lets later PAC servers find a free
    // port.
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
    // Refused before anything was set: no PAC server was started for it.
    ASSERT_NE(conf.webServer(), nullptr);
    EXPECT_FALSE(conf.webServer()->isRunning());
    EXPECT_EQ(terminalCalls, 0);
}

// Mend: after the engine's own end, stopProxy still switches off what this process set.
TEST_F(ProxyManagerTest, StopAfterTheEnginesOwnEndSwitchesOffAndStopsThePacServer) {
    installEngine();
    conf.pacContent = kPac;
    manager.setupProxyConfig("c", 1087);
    ASSERT_TRUE(start());
    std::string url = t.helperCalls().at(0).at(3);

    // The fixture engine watches for engine.exit and ends on its own, without any stop request.
    endEngine();
    ASSERT_TRUE(waitForLine("Tunnelcli terminated."));
    // The engine's own end calls the start callback exactly once.
    EXPECT_EQ(terminalCalls, 1);
    EXPECT_TRUE(waitUntil([&] { return !engine(); }));
    EXPECT_FALSE(manager.isRunning());
    // Left set until the stop: the PAC server still answers.
    EXPECT_EQ(fetch("GET", url).body, kPac);

    manager.stopProxy();
    EXPECT_EQ(manager.lastError, "");
    EXPECT_EQ(t.helperCalls().at(1), (Call{"--mode", "off", "--port", "1087", "--pac-url", url}));
    EXPECT_FALSE(serves(url, kPac));
    // A second stop finds nothing set, so the helper tool is not run a third time.
    manager.stopProxy();
    EXPECT_EQ(t.helperCalls().size(), 2u);
    EXPECT_EQ(terminalCalls, 1);
    EXPECT_EQ(t.log.count("Tunnelcli terminated."), 1u);
    // Only requested stops log "stopped"; this engine ended by itself.
    EXPECT_EQ(t.log.count("Tunnelcli stopped."), 0u);
}

// Mend: a start after the mode changed first stops the engine that still runs.
TEST_F(ProxyManagerTest, AStartAfterTheModeChangedStopsTheOldEngineFirst) {
    installEngine();
    manager.setupProxyConfig("c", 1087);
    ASSERT_TRUE(start());
    auto old = engine();
    // Setting PAC content after a global start switches the configured mode to auto while the
    // global engine still runs.
    conf.pacContent = kPac;
    // isRunning is expected to be false once the configured mode differs from the running one,
    // even though the engine process is alive.
    EXPECT_FALSE(manager.isRunning());

    ASSERT_TRUE(start());
    // The second start first stops the old engine, logging "stopped" once, then runs the helper
    // tool in auto mode.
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
    // The "off" run uses the mode that was actually set, global with no PAC URL, and not the auto
    // mode configured since.
    EXPECT_EQ(t.helperCalls().at(1), (Call{"--mode", "off", "--port", "1087"}));
    EXPECT_TRUE(waitForLine("Tunnelcli stopped."));
    EXPECT_TRUE(waitUntil([&] { return !engine(); }));
    EXPECT_EQ(terminalCalls, 0);
}

TEST_F(ProxyManagerTest, InitializeInstallsTheHelperThenTheEngine) {
    // Without the helper tool, initialize is expected to install it through the administrator
    // runner before installing the engine.
    fs::remove(t.helper());
    // Points the QuillonAdministratorRunner bundle key at the runner resource so initialize can
    // find it.
    t.bundle.setInfo("QuillonAdministratorRunner", t.bundle.addResource("proxy/administrator_runner").string());
    t.bundle.addResource("proxy/record_arguments", "install_helper.sh");
    t.bundle.addResource("engine/install_ok.sh", "install_tunnelcli.sh");
    manager.lastError = "kept";
    manager.initialize();
    // initialize leaves lastError as it was, even after running both installers.
    EXPECT_EQ(manager.lastError, "kept");
    EXPECT_EQ(recordedCalls(t.bundle.resources() / "administrator_runner").size(), 1u);
    // The install script records one line per run, so "1:[]" means it ran once with no arguments.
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
    // The fixture engine waits 0.2 s after SIGTERM before exiting, so the stopped engine is still
    // alive when the next start arrives.
    t.env.setVariable("QUILLON_TEST_ENGINE_TERM_DELAY", "0.2");
    manager.setupProxyConfig("c", 1087);
    // Global first, then auto; engine.args is removed each round so the wait below sees the new
    // engine's write.
    for (std::string pac : {std::string(), kPac}) {
        SCOPED_TRACE(pac.empty() ? "global" : "auto");
        t.log.clear();
        fs::remove(appDir() / "engine.args");
        conf.pacContent = pac;
        ASSERT_TRUE(start());
        auto old = engine();
        ASSERT_TRUE(waitUntil([&] { return fs::exists(appDir() / "engine.args"); }));  // its trap is set
        manager.stopProxy();
        // The start must wait for the stopped engine to end instead of refusing or running a
        // second engine beside it.
        EXPECT_TRUE(start()) << manager.lastError;
        EXPECT_EQ(manager.lastError, "");
        EXPECT_FALSE(old->isRunning());
        EXPECT_NE(engine(), old);
        EXPECT_TRUE(manager.isRunning());
        EXPECT_EQ(t.log.count("Tunnelcli stopped."), 1u);
        manager.stopProxy();
        // waitForEngineEnd returns true once the engine has ended, as needed at program
        // termination.
        EXPECT_TRUE(manager.waitForEngineEnd());
    }
    EXPECT_EQ(terminalCalls, 0);
    EXPECT_EQ(t.log.count("Tunnelcli terminated."), 0u);
}

// An engine that ignores its termination request is killed: a later start
// runs, and the program's termination is never left with an engine.
TEST_F(ProxyManagerTest, AnEngineThatIgnoresItsStopEndsAndTheNextStartRuns) {
    installEngine();
    // "never" makes the fixture engine ignore SIGTERM entirely.
    t.env.setVariable("QUILLON_TEST_ENGINE_TERM_DELAY", "never");
    conf.pacContent.clear();
    manager.setupProxyConfig("c", 1087);
    ASSERT_TRUE(start());
    auto stubborn = engine();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(appDir() / "engine.args"); }));
    manager.stopProxy();
    EXPECT_TRUE(start()) << manager.lastError;
    // The next start gets its way by killing the stubborn engine, which shows as termination by
    // SIGKILL.
    EXPECT_EQ(stubborn->terminationStatus(), SIGKILL);
    EXPECT_NE(engine(), stubborn);
    EXPECT_EQ(t.log.count("Tunnelcli stopped."), 1u);

    // As at termination: stop, then wait for the end.
    auto second = engine();
    // Waiting for the args file means the second engine's SIGTERM trap is in place before the
    // stop.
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
    // The failed write does not show in lastError here; it is remembered and fails the next start.
    manager.setupProxyConfig("second", 1087);
    EXPECT_EQ(manager.lastError, "");
    EXPECT_FALSE(start());
    EXPECT_EQ(manager.lastError, "启动代理服务失败");
    // The failure comes before the helper tool runs or an engine starts.
    EXPECT_TRUE(t.helperCalls().empty());
    EXPECT_EQ(engine(), nullptr);

    fs::remove_all(appDir() / "tunnelcli.conf");
    // A successful write clears the remembered failure, and the start then uses the newest text.
    manager.setupProxyConfig("third", 1087);
    EXPECT_TRUE(start());
    EXPECT_EQ(readFile(appDir() / "tunnelcli.conf"), "third");
    manager.stopProxy();
}

// A helper tool run that does not end with status 0 fails the start, in
// either mode: what it may have set is put back ("off"), the PAC server
// stops, no engine starts, nothing stays on record, and the log has the
// tool's words and why the start failed.
TEST_F(ProxyManagerTest, AHelperRunThatDoesNotEndWellFailsTheStartAndPutsBackWhatItSet) {
    installEngine();
    // This helper tool takes its exit status, an optional signal to end itself with, and a note to
    // print from the QUILLON_TEST_HELPER_* variables.
    t.installHelper("proxy/exiting_helper");
    manager.setupProxyConfig("c", 1087);
    struct Case {
        std::string status, signal, note, why;
    };
    // Status 4 is expected to produce its own reason, a missing desktop proxy setting, while other
    // statuses and a signal are reported as they are. KILL is reported as signal 9.
    const Case cases[] = {
        {"2", "", "proxy_conf_helper: invalid port: 0\n", "the helper tool failed with exit status 2."},
        {"1", "", "proxy_conf_helper: could not change the GNOME proxy settings\n",
         "the helper tool failed with exit status 1."},
        {"3", "", "cannot change the proxy settings\n", "the helper tool failed with exit status 3."},
        {"0", "KILL", "half way\n", "the helper tool was ended by signal 9."},
        {"4", "", "proxy_conf_helper: no desktop proxy settings found (gsettings or kwriteconfig)\n",
         "this desktop has no proxy settings that the helper tool can change."},
    };
    for (const Case& c : cases) {
        for (const std::string& pac : {kPac, std::string()}) {
            SCOPED_TRACE(c.status + c.signal + (pac.empty() ? " global" : " auto"));
            t.log.clear();
            // Removing the calls file makes each round count helper runs from zero.
            fs::remove(t.helper().string() + ".calls");
            t.env.setVariable("QUILLON_TEST_HELPER_STATUS", c.status);
            t.env.setVariable("QUILLON_TEST_HELPER_SIGNAL", c.signal);
            t.env.setVariable("QUILLON_TEST_HELPER_NOTE", c.note);
            conf.pacContent = pac;
            EXPECT_FALSE(start());
            EXPECT_EQ(manager.lastError, "设置系统代理失败");
            EXPECT_EQ(engine(), nullptr);
            EXPECT_FALSE(manager.isRunning());
            const auto calls = t.helperCalls();
            // Two runs are expected: the attempted mode, then "off" to put back anything the
            // failed run may have set.
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].at(1), pac.empty() ? "global" : "auto");
            EXPECT_EQ(calls[1].at(1), "off");
            EXPECT_TRUE(conf.webServer() == nullptr || !conf.webServer()->isRunning());
            if (!pac.empty()) {
                EXPECT_FALSE(serves(calls[0].at(3), kPac));
            }
            EXPECT_FALSE(fs::exists(appDir() / "proxy-state.json"));
            // The tool's own output is copied into the log once.
            EXPECT_EQ(t.log.count(c.note), 1u);
            EXPECT_EQ(t.log.countPrefix("The system proxy was not set: " + c.why), 1u);
            // Stopping finds nothing left to switch off.
            manager.stopProxy();
            // The failed start left nothing on record, so stopping runs the helper tool no more.
            EXPECT_EQ(t.helperCalls().size(), 2u);
        }
    }
    EXPECT_FALSE(fs::exists(appDir() / "engine.args"));

    // With status 0 and no signal the same helper tool succeeds, showing the failures left no
    // state that blocks a later start.
    t.env.setVariable("QUILLON_TEST_HELPER_STATUS", "0");
    t.env.setVariable("QUILLON_TEST_HELPER_SIGNAL", "");
    EXPECT_TRUE(start());
    manager.stopProxy();
    EXPECT_TRUE(manager.waitForEngineEnd());
}

// What is set and started is on record until it is switched off and ended.
TEST_F(ProxyManagerTest, TheStateRecordFollowsTheSystemProxyAndTheEngine) {
    installEngine();
    conf.pacContent = kPac;
    manager.setupProxyConfig("c", 1087);
    const fs::path file = appDir() / "proxy-state.json";
    ASSERT_TRUE(start());
    const std::string url = t.helperCalls().at(0).at(3);
    const std::string boot = bootId();
    auto record = nlohmann::json::parse(readFile(file));
    // The owner entry identifies this process by pid, kernel start time and boot id, so a reused
    // pid cannot pass for it.
    EXPECT_EQ(record["owner"], (nlohmann::json{{"pid", getpid()},
                                                {"startTime", *ProcessIdentity::startTime(getpid())},
                                                {"bootId", boot}}));
    EXPECT_EQ(record["systemProxy"], (nlohmann::json{{"mode", "auto"}, {"port", 1087},
                                                      {"pacPort", std::stoi(url.substr(17))}, {"pacURL", url}}));
    const pid_t pid = engine()->pid();
    EXPECT_EQ(record["engine"], (nlohmann::json{{"pid", pid},
                                                 {"startTime", *ProcessIdentity::startTime(pid)},
                                                 {"bootId", boot},
                                                 {"path", TunnelcliHelper::shared()->tunnelCliDir() + "tunnelcli"}}));
    // Only the permission bits are compared: the record must be readable and writable by its owner
    // alone.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));

    manager.stopProxy();
    ASSERT_TRUE(manager.waitForEngineEnd());
    // A clean stop followed by the engine's end removes the record.
    EXPECT_FALSE(fs::exists(file));

    // An engine that ended by itself leaves the system proxy on record.
    conf.pacContent.clear();
    ASSERT_TRUE(start());
    endEngine();
    ASSERT_TRUE(waitUntil([&] { return !engine(); }));
    record = nlohmann::json::parse(readFile(file));
    // After the engine's own end, the engine entry goes but the global system proxy stays on
    // record until a stop switches it off.
    EXPECT_EQ(record["systemProxy"]["mode"], "global");
    EXPECT_EQ(record["systemProxy"]["pacURL"], "");
    EXPECT_FALSE(record.contains("engine"));
    manager.stopProxy();
    EXPECT_FALSE(fs::exists(file));
}

namespace {

// A record of a run that is gone, naming the given engine process.
nlohmann::json leftRecord(const nlohmann::json& engine, std::uint64_t ownerStart) {
    // Owner pid is this process. A start time of ourStart marks the owner as alive, and any other
    // value marks it as a run that is gone.
    return {{"owner", {{"pid", getpid()}, {"startTime", ownerStart}, {"bootId", bootId()}}},
            {"systemProxy", {{"mode", "auto"}, {"port", 1087}, {"pacPort", 7165}, {"pacURL", "http://127.0.0.1:7165/proxy.pac"}}},
            {"engine", engine}};
}

}  // namespace

// A record of a run that is no longer alive is mended at the next start: the
// "off" call with what it recorded, and its engine ended only when that
// process is still this program's engine.
TEST_F(ProxyManagerTest, AStartMendsWhatAnEarlierRunLeftBehind) {
    installEngine();
    const fs::path file = appDir() / "proxy-state.json";
    const std::string url = "http://127.0.0.1:7165/proxy.pac";
    const std::string ours = TunnelcliHelper::shared()->tunnelCliDir() + "tunnelcli";
    const fs::path copy = t.env.root() / "elsewhere/tunnelcli";
    fs::create_directories(copy.parent_path());
    fs::copy_file(fixture("engine/tunnelcli"), copy);
    const std::uint64_t ourStart = *ProcessIdentity::startTime(getpid());
    struct Case {
        std::string name;
        std::string run, recorded;  // what runs, what the record names
        // ownerAlive chooses the owner's start time. sameStart and sameBoot choose whether the
        // engine identity matches the running candidate. ended is whether mending should kill it.
        bool ownerAlive = false, sameStart = true, sameBoot = true, ended = false;
    };
    // Only the first case matches on every point (owner gone, same start, same boot, our engine
    // path), so only there is the candidate expected to be ended.
    const Case cases[] = {
        {"left behind", ours, ours, false, true, true, true},
        {"the id now names a later process", ours, ours, false, false},
        {"a process of another boot", ours, ours, false, true, false},
        {"a copy of the engine elsewhere", copy.string(), copy.string()},
        {"another program", "/bin/sleep", "/bin/sleep"},
        {"its run still lives", ours, ours, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(t.helper().string() + ".calls");
        t.log.clear();
        auto candidate = Process::create();
        candidate->setLaunchPath(c.run);
        candidate->setArguments({"30"});
        candidate->setCurrentDirectory(t.env.root().string());
        candidate->launch();
        const std::uint64_t started = *ProcessIdentity::startTime(candidate->pid());
        // Adding one to the start time, or naming another boot, makes the recorded identity differ
        // from the live process with that pid.
        nlohmann::json engineRecord = {{"pid", candidate->pid()}, {"startTime", c.sameStart ? started : started + 1},
                                       {"bootId", c.sameBoot ? bootId() : "another-boot"},
                                       {"path", c.recorded}};
        writeFile(file, leftRecord(engineRecord, c.ownerAlive ? ourStart : ourStart + 1).dump());

        // A fresh manager's initialize reads and mends the record, as a new program run would.
        ProxyManager next;
        next.initialize();
        // Waits 5 s where an end is expected and only 1 s where none is, and the outcome must
        // match ended either way.
        EXPECT_EQ(candidate->waitUntilExit(std::chrono::seconds(c.ended ? 5 : 1)), c.ended);
        // A record whose owner is alive is left in place and nothing is switched off. Every other
        // record is mended and removed.
        EXPECT_EQ(fs::exists(file), c.ownerAlive);
        if (c.ownerAlive) {
            EXPECT_TRUE(t.helperCalls().empty());
        } else {
            EXPECT_EQ(t.helperCalls(), (std::vector<Call>{{"--mode", "off", "--port", "1087", "--pac-url", url}}));
            EXPECT_EQ(t.log.countPrefix("Switched off the system proxy (mode auto, port 1087, PAC URL " + url), 1u);
        }
        EXPECT_EQ(t.log.countPrefix("Ended the engine (process "), c.ended ? 1u : 0u);
        // Cleanup for candidates the mending rightly left running.
        candidate->kill();
        candidate->waitUntilExit();
    }
}

// A left engine whose leader has ended may still have its group: what the
// leader left there (a worker that ignores SIGTERM) is ended all the same.
TEST_F(ProxyManagerTest, AStartEndsWhatALeftEnginesGroupStillHolds) {
    installEngine();
    const fs::path workerFile = t.env.root() / "worker", go = t.env.root() / "go";
    auto leader = Process::create();
    // A group of its own that the process object does not end: as after a kill of the program.
    leader->setLaunchPath("/usr/bin/setsid");
    // The shell starts a worker that ignores SIGTERM, writes the worker's pid, then loops until
    // the go file appears. The leader can then exit while the worker stays in the group.
    leader->setArguments({"sh", "-c", "(trap '' TERM; exec sleep 30) & echo $! > " + workerFile.string() +
                                          "; while [ ! -e " + go.string() + " ]; do sleep 0.01; done"});
    leader->launch();
    ASSERT_TRUE(waitUntil([&] { return !readFile(workerFile).empty(); }));
    const pid_t pid = leader->pid();
    const std::uint64_t started = *ProcessIdentity::startTime(pid);
    // The leader's pid doubles as the group id that groupMembers is asked about.
    const int worker = std::stoi(readFile(workerFile));
    writeFile(go, "");
    leader->waitUntilExit();
    // The group counts as ended once the worker's pid has no start time or the group has no
    // members.
    auto ended = [&] { return !ProcessIdentity::startTime(worker) || ProcessIdentity::groupMembers(pid).empty(); };
    ASSERT_FALSE(ended());
    const fs::path file = appDir() / "proxy-state.json";
    // An owner start time of one more than ours marks the owner as gone, so the record is mended.
    writeFile(file, leftRecord({{"pid", pid}, {"startTime", started}, {"bootId", bootId()},
                                {"path", TunnelcliHelper::shared()->tunnelCliDir() + "tunnelcli"}},
                               *ProcessIdentity::startTime(getpid()) + 1).dump());

    ProxyManager next;
    next.initialize();
    EXPECT_TRUE(ended());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(t.log.countPrefix("Ended the engine (process " + std::to_string(pid) + ")"), 1u);
    // Kills the worker only if the assertion above failed, so no process outlives the test.
    if (!ended()) ::kill(worker, SIGKILL);
}

// A record that cannot be what this program wrote is set aside unread, at
// once, and nothing it names is switched off or ended.
TEST_F(ProxyManagerTest, ARecordThatCannotBeUsedIsSetAsideAndNothingItNamesIsTouched) {
    installEngine();
    const fs::path file = appDir() / "proxy-state.json";
    const fs::path aside = appDir() / "proxy-state.json.unusable";
    auto sleeper = Process::create();
    sleeper->setLaunchPath("/bin/sleep");
    sleeper->setArguments({"30"});
    sleeper->launch();
    const pid_t pid = sleeper->pid();
    const std::uint64_t started = *ProcessIdentity::startTime(pid);
    // One past this process's start time, so the owner counts as gone and a usable record would be
    // mended.
    const std::uint64_t gone = *ProcessIdentity::startTime(getpid()) + 1;
    const nlohmann::json engine = {{"pid", pid}, {"startTime", started}, {"bootId", bootId()},
                                   {"path", "/bin/sleep"}};
    const std::string valid = leftRecord(engine, gone).dump();
    // 2^32 plus the pid does not fit a 32-bit pid_t. A narrowing read would wrap it back to the
    // sleeper's pid.
    const std::int64_t wide = (std::int64_t{1} << 32) + pid;
    struct Case {
        std::string name;
        std::function<void()> make;
    };
    // Every case is a record that would name the live sleeper if read; the test expects each to be
    // set aside instead.
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
        {"a link to a record", [&] { writeFile(t.env.root() / "elsewhere.json", valid); fs::create_symlink(t.env.root() / "elsewhere.json", file); }},
        {"a folder", [&] { fs::create_directories(file / "inside"); }},
        {"a megabyte of blanks before a record", [&] { writeFile(file, std::string(1 << 20, ' ') + valid); }},
        {"an engine id beyond pid_t", [&] {
             nlohmann::json record = leftRecord(engine, gone);
             record["engine"]["pid"] = wide;
             writeFile(file, record.dump());
         }},
        {"an owner id beyond pid_t", [&] {
             nlohmann::json record = leftRecord(engine, gone);
             record["owner"]["pid"] = (std::int64_t{1} << 32) + getpid();
             writeFile(file, record.dump());
         }},
        {"a negative owner id", [&] {
             nlohmann::json record = leftRecord(engine, gone);
             record["owner"]["pid"] = -1;
             writeFile(file, record.dump());
         }},
        {"cut short", [&] { writeFile(file, valid.substr(0, valid.size() / 2)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(t.helper().string() + ".calls");
        fs::remove_all(aside);
        t.log.clear();
        c.make();
        // A FIFO would hold a blocking open for ever: the mending runs on a thread of its own here.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        // The detached thread owns the promise through its shared pointer. A blocked mending
        // leaves the test free to fail at the timeout instead of hanging.
        std::thread([done] {
            ProxyManager next;
            next.initialize();
            done->set_value();
        }).detach();
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // symlink_status checks the path itself, so a link whose target still exists counts as
        // moved away.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        EXPECT_EQ(t.log.countPrefix("The proxy state record " + file.string() + " cannot be used"), 1u);
        EXPECT_TRUE(t.helperCalls().empty());
        // Nothing the record named was ended: the sleeper still runs.
        EXPECT_TRUE(sleeper->isRunning());
    }
    sleeper->kill();
    sleeper->waitUntilExit();
}

// One instance manages the proxy: while another holds the lock, a start sets
// nothing, and no record is mended under the other's hands.
TEST_F(ProxyManagerTest, AnotherInstanceHoldingTheProxyLockKeepsThisOneFromSettingAnything) {
    installEngine();
    manager.setupProxyConfig("c", 1087);
    const fs::path lock = appDir() / "proxy.lock";
    auto holder = Process::create();
    // A session of its own, so that the holder and its command go together.
    holder->setLaunchPath("/usr/bin/setsid");
    // flock holds the lock for as long as its command runs. setsid puts both in one group so a
    // single group kill ends them together.
    holder->setArguments({"flock", "-o", lock.string(), "sh", "-c",
                          "echo held > " + (appDir() / "held").string() + "; exec sleep 60"});
    holder->launch();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(appDir() / "held"); }));
    // Built with a null engine and then stripped, so the left record names only a system proxy and
    // no engine.
    const nlohmann::json record = leftRecord(nlohmann::json(nullptr), *ProcessIdentity::startTime(getpid()) + 1);
    nlohmann::json withoutEngine = record;
    withoutEngine.erase("engine");
    writeFile(appDir() / "proxy-state.json", withoutEngine.dump());

    ProxyManager second;
    second.setupProxyConfig("c", 1087);
    second.initialize();
    // The log says who holds the lock; the page shows the start's failure with it.
    const std::string why = "another process (" + std::to_string(holder->pid()) + ", flock) holds the proxy lock " +
                            lock.string();
    // The lock holder is named by pid and command in the log line.
    EXPECT_EQ(t.log.count("What an earlier run left is not mended now: " + why + "."), 1u);
    for (const std::string& pac : {kPac, std::string()}) {
        conf.pacContent = pac;
        EXPECT_FALSE(second.startProxy([] {}));
        // With the lock held elsewhere, both modes fail with the system proxy text, and the helper
        // tool is never run.
        EXPECT_EQ(second.lastError, "设置系统代理失败");
    }
    EXPECT_EQ(t.log.count("The proxy was not started: " + why + "."), 2u);
    EXPECT_TRUE(t.helperCalls().empty());
    EXPECT_EQ(engine(), nullptr);
    // The record is left byte for byte as written.
    EXPECT_EQ(readFile(appDir() / "proxy-state.json"), withoutEngine.dump());

    // Once the other has gone, the start mends what it left, then runs.
    ::kill(-holder->pid(), SIGKILL);
    holder->waitUntilExit();
    ASSERT_TRUE(start());
    // The start mends first, switching off what the record named, and only then sets global mode.
    EXPECT_EQ(t.helperCalls().at(0), (Call{"--mode", "off", "--port", "1087", "--pac-url", "http://127.0.0.1:7165/proxy.pac"}));
    EXPECT_EQ(t.helperCalls().at(1), (Call{"--mode", "global", "--port", "1087"}));
    manager.stopProxy();
}

// A lock file that cannot be used is set aside, as an unusable record is,
// and the start goes on.
TEST_F(ProxyManagerTest, AnUnusableLockFileIsSetAsideAndTheStartGoesOn) {
    installEngine();
    const fs::path lock = appDir() / "proxy.lock";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string why;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
        {"a folder", [&] { fs::create_directories(lock / "inside"); }, "Is a directory"},
        {"a link", [&] { fs::create_symlink(appDir() / "elsewhere", lock); }, "a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.log.clear();
        fs::remove_all(lock.string() + ".unusable");
        fs::remove(lock);
        c.make();
        // A fresh instance each time: one holds the lock from its first start on.
        ProxyManager fresh;
        fresh.setupProxyConfig("c", 1087);
        ASSERT_TRUE(fresh.startProxy([] {}));
        // Recorded so that TearDown ends this engine even if a later assertion stops the loop.
        engines.push_back(engine());
        EXPECT_EQ(fresh.lastError, "");
        // A new regular lock file takes the place of the one set aside.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(lock.string() + ".unusable")));
        EXPECT_EQ(t.log.count("The proxy lock " + lock.string() + " cannot be used (" + c.why +
                              "); it was set aside as " + lock.string() + ".unusable."),
                  1u);
        fresh.stopProxy();
        ASSERT_TRUE(fresh.waitForEngineEnd());
    }
}

// The user's own proxy settings come back after a start and a stop, in
// either mode, with the shipped helper tool on a stand-in desktop.
TEST_F(ProxyManagerTest, TheUsersOwnProxySettingsComeBackAfterAStop) {
    installEngine();
    // Uses the helper tool shipped with the sources instead of the recording one, so the real
    // settings commands run.
    fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "resources/proxy_conf_helper", t.helper(),
                  fs::copy_options::overwrite_existing);
    const StandInDesktop desktop(t.env.root() / "desktop");
    // PATH points only at the desktop folder, so the helper tool finds its settings commands
    // there.
    t.env.setVariable("PATH", desktop.path());
    // The user's values before any start; every key must hold its old value again after the stop.
    const auto users = StandInDesktop::users();
    auto settings = [&] { return desktop.settings(); };
    manager.setupProxyConfig("c", 1087);
    for (const std::string& pac : {kPac, std::string()}) {
        SCOPED_TRACE(pac.empty() ? "global" : "auto");
        conf.pacContent = pac;
        ASSERT_TRUE(start());
        // Global mode is expected to set GNOME to 'manual' and KDE ProxyType to 1, and auto mode
        // 'auto' and 2.
        EXPECT_EQ(settings().at("org.gnome.system.proxy/mode"), pac.empty() ? "'manual'" : "'auto'");
        EXPECT_EQ(settings().at("kioslaverc/Proxy Settings/ProxyType"), pac.empty() ? "1" : "2");
        // The saved copy of the user's settings is readable only by the owner while the proxy is
        // set.
        EXPECT_EQ(fileMode(appDir() / "desktop-proxy-settings"), 0600);
        manager.stopProxy();
        ASSERT_TRUE(manager.waitForEngineEnd());
        auto after = settings();
        for (const auto& [key, value] : users) EXPECT_EQ(after[key], value) << key;
        // The saved copy is removed once the user's settings have been put back.
        EXPECT_FALSE(fs::exists(appDir() / "desktop-proxy-settings"));
    }
}

