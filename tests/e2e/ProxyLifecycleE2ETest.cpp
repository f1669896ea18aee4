#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>

#include <sys/wait.h>

#include "ProxyProgram.h"
#include "StandInDesktop.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kPac = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1087\"; }\n";

// The process's parent; 0 when it has ended.
int parentOf(int pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    return parent;
}

}  // namespace

// SIGKILL while the proxy is set: the guard switches it off and ends the
// engine with the worker it started, without a new start.
TEST(ProxyLifecycleE2E, AKilledProgramsGuardSwitchesOffAndEndsTheEngineWithoutANewStart) {
    ProxyProgram p;
    p.showPage(true, kPac);
    p.start({{"QUILLON_TEST_ENGINE_WORKER", "1"}});
    ASSERT_TRUE(p.startedWell()) << p.program.output();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(p.appDir() / "engine.worker"); }));
    const json record = json::parse(readFile(p.stateFile()));
    p.enginePid = record["engine"]["pid"];
    const int worker = std::stoi(readFile(p.appDir() / "engine.worker"));
    const std::string pacURL = record["systemProxy"]["pacURL"];
    const int guard = p.guard();
    ASSERT_GT(guard, 0);

    p.program.crash();
    EXPECT_TRUE(waitUntil([&] { return p.helperCalls().size() == 2; })) << p.logs();
    EXPECT_EQ(p.helperCalls().back(), (std::vector<std::string>{"--mode", "off", "--port", "1087", "--pac-url", pacURL}));
    EXPECT_TRUE(waitUntil([&] { return ProgramHarness::ended(p.enginePid) && ProgramHarness::ended(worker); }));
    EXPECT_TRUE(waitUntil([&] { return ProgramHarness::ended(guard); }));
    EXPECT_FALSE(fs::exists(p.stateFile()));
    const std::string logs = p.logs();
    EXPECT_NE(logs.find("its guard does it"), std::string::npos) << logs;
    EXPECT_NE(logs.find("Ended the engine (process " + std::to_string(p.enginePid) + ")"), std::string::npos) << logs;
}

// Quit, then SIGKILL while the stop still waits for what the engine started
// (a worker that ignores SIGTERM, one that left its session): the guard ends
// it all, and the record goes only once it has.
TEST(ProxyLifecycleE2E, AKillRightAfterQuittingStillEndsEverythingTheEngineStarted) {
    ProxyProgram p;
    p.showPage(true, kPac);
    p.start({{"QUILLON_TEST_ENGINE_WORKER", "1"}, {"QUILLON_TEST_ENGINE_ESCAPEE", "1"}});
    ASSERT_TRUE(p.startedWell()) << p.program.output();
    const fs::path workerFile = p.appDir() / "engine.worker", escapeeFile = p.appDir() / "engine.escapee";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(workerFile) && fs::exists(escapeeFile); }));
    const int worker = std::stoi(readFile(workerFile)), escapee = std::stoi(readFile(escapeeFile));
    // The engine's own process: the worker's parent.
    const int engine = parentOf(worker);
    ASSERT_GT(engine, 1);

    ::kill(p.program.pid(), SIGTERM);
    // The engine ends at once on SIGTERM; what it started does not.
    ASSERT_TRUE(waitUntil([&] { return ProgramHarness::ended(engine); })) << p.logs();
    p.program.crash();

    EXPECT_TRUE(waitUntil([&] { return ProgramHarness::ended(worker); })) << "the worker lives on\n" << p.logs();
    EXPECT_TRUE(waitUntil([&] { return ProgramHarness::ended(escapee); })) << "what left the engine's session lives on";
    EXPECT_TRUE(waitUntil([&] { return p.engines().empty(); }));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(p.stateFile()); })) << p.logs();
    for (int pid : {worker, escapee})  // what a failure left
        if (!ProgramHarness::ended(pid)) ::kill(pid, SIGKILL);
}

// The guard killed first: the program starts another at once, and that one
// switches off and ends what the program leaves when it is killed next.
TEST(ProxyLifecycleE2E, AKilledGuardIsReplacedAtOnce) {
    ProxyProgram p;
    p.showPage(true, kPac);
    p.start();
    ASSERT_TRUE(p.startedWell()) << p.program.output();
    const json record = json::parse(readFile(p.stateFile()));
    p.enginePid = record["engine"]["pid"];
    const int first = p.guard();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    int second = -1;
    ASSERT_TRUE(waitUntil([&] {
        second = p.guard();
        return second > 0 && second != first && !ProgramHarness::ended(second);
    })) << p.logs();
    EXPECT_TRUE(waitUntil([&] {
        return p.logs().find("The proxy guard (process " + std::to_string(first) + ") ended while the program runs") !=
               std::string::npos;
    })) << p.logs();

    p.program.crash();
    EXPECT_TRUE(waitUntil([&] { return p.helperCalls().size() == 2; })) << p.logs();
    EXPECT_EQ(p.helperCalls().back(),
              (std::vector<std::string>{"--mode", "off", "--port", "1087", "--pac-url", record["systemProxy"]["pacURL"]}));
    EXPECT_TRUE(waitUntil([&] { return ProgramHarness::ended(p.enginePid) && ProgramHarness::ended(second); }));
    EXPECT_FALSE(fs::exists(p.stateFile()));
}

// Killed while the shipped helper tool's run waits on a desktop call: the
// guard ends that run (the call it waits for finishes) before its own "off",
// so nothing more of it is set and the "off" need not wait for it.
TEST(ProxyLifecycleE2E, AKillDuringAHelperRunEndsThatRunBeforeTheGuardsOff) {
    ProxyProgram p;
    p.useShippedHelper();
    const StandInDesktop desktop(p.root() / "desktop");
    desktop.hold();
    p.showPage(true, kPac);
    p.start({{"PATH", desktop.bin().string() + ":" + std::getenv("PATH")}});
    ASSERT_TRUE(waitUntil([&] { return desktop.held(); }, 30000)) << p.program.output();
    const auto runs = ProgramHarness::processesRunning(p.helper().string());
    ASSERT_EQ(runs.size(), 1u);
    p.program.crash();

    const bool runEnded = waitUntil([&] { return ProgramHarness::ended(runs[0]); });
    desktop.release();
    EXPECT_TRUE(runEnded) << "the killed program's helper run goes on\n" << desktop.calls();
    EXPECT_TRUE(waitUntil([&] {
        return ProgramHarness::processesRunning(p.program.bundle().string()).empty() &&
               ProgramHarness::processesRunning(p.helper().string()).empty();
    })) << desktop.calls();
    const std::string calls = desktop.calls();
    EXPECT_EQ(calls.find("127.0.0.1"), std::string::npos) << calls;  // nothing of ours was set
    const auto settings = desktop.settings();
    for (const auto& [key, value] : StandInDesktop::users()) EXPECT_EQ(settings.at(key), value) << key;
    EXPECT_FALSE(fs::exists(p.stateFile()));
    EXPECT_FALSE(fs::exists(p.appDir() / "desktop-proxy-settings"));
    EXPECT_NE(p.logs().find("Ending the helper tool's run (process " + std::to_string(runs[0])), std::string::npos)
        << p.logs();
}

// Killed while the helper tool sets the proxy: the mode was on record before
// the tool ran, and the guard switches it off.
TEST(ProxyLifecycleE2E, AKillWhileTheHelperToolRunsIsSwitchedOffByTheGuard) {
    ProxyProgram p("proxy/slow_helper");
    p.showPage(true, kPac);
    p.start({{"QUILLON_TEST_HELPER_DELAY", "1.5"}});
    ASSERT_TRUE(waitUntil([&] { return p.helperCalls().size() == 1; }, 30000)) << p.program.output();
    p.program.crash();  // the tool sleeps on

    ASSERT_TRUE(waitUntil([&] { return p.helperCalls().size() == 2; })) << p.program.output();
    const auto calls = p.helperCalls();
    ASSERT_EQ(calls[0].at(1), "auto");
    EXPECT_EQ(calls[1], (std::vector<std::string>{"--mode", "off", "--port", "1087", "--pac-url", calls[0].at(3)}));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(p.stateFile()); }));
    EXPECT_EQ(p.engines(), std::vector<int>{});
}

// Killed right after the engine's start, while its record is still on its
// way to the disk: the engine never runs.
TEST(ProxyLifecycleE2E, AKillRightAfterTheEngineStartsLeavesNoEngine) {
    ProxyProgram p;
    p.program.preload(QUILLON_SLOW_FSYNC);
    p.showPage(true);
    p.start({{"QUILLON_TEST_FSYNC_DELAY_MS", "1500"}});
    ASSERT_TRUE(waitUntil([&] { return !p.engines().empty(); }, 30000)) << p.program.output();
    p.program.crash();

    EXPECT_TRUE(waitUntil([&] { return p.engines().empty(); })) << p.program.output();
    EXPECT_FALSE(fs::exists(p.appDir() / "engine.args"));  // it never ran
    EXPECT_TRUE(waitUntil([&] { return p.helperCalls().size() == 2; }));
    EXPECT_EQ(p.helperCalls().back(), (std::vector<std::string>{"--mode", "off", "--port", "1087"}));
}

// The second line: when the guard went with the program, the next start switches off
// what the killed program left and ends its engine.
TEST(ProxyLifecycleE2E, TheNextStartMendsWhatAKilledProgramAndItsGuardLeftBehind) {
    ProxyProgram p;
    p.showPage(true, kPac);
    p.start();
    ASSERT_TRUE(p.startedWell()) << p.program.output();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(p.stateFile()); }));
    const json record = json::parse(readFile(p.stateFile()));
    p.enginePid = record["engine"]["pid"];
    const std::string pacURL = record["systemProxy"]["pacURL"];
    ASSERT_EQ(p.helperCalls(), (std::vector<std::vector<std::string>>{{"--mode", "auto", "--pac-url", pacURL}}));

    ASSERT_GT(p.guard(), 0);
    p.crashWithItsGuard();
    ASSERT_FALSE(ProgramHarness::ended(p.enginePid));  // the orphan runs on

    p.showPage(false);
    p.program.start();
    ASSERT_TRUE(p.program.reports().waitFor("idle")) << p.program.output();
    ASSERT_TRUE(waitUntil([&] { return p.helperCalls().size() == 2; })) << p.program.output();
    EXPECT_EQ(p.helperCalls()[1], (std::vector<std::string>{"--mode", "off", "--port", "1087", "--pac-url", pacURL}));
    EXPECT_TRUE(waitUntil([&] { return ProgramHarness::ended(p.enginePid); }));
    EXPECT_FALSE(fs::exists(p.stateFile()));
    EXPECT_TRUE(waitUntil([&] {
        const std::string logs = p.logs();
        return logs.find("Switched off the system proxy (mode auto, port 1087, PAC URL " + pacURL) != std::string::npos &&
               logs.find("Ended the engine (process " + std::to_string(p.enginePid) + ")") != std::string::npos;
    })) << p.logs();
}

// Quitting while the engine ignores its termination request still ends it,
// and the worker it started, before the program is gone.
TEST(ProxyLifecycleE2E, QuittingEndsAnEngineThatIgnoresItsStop) {
    ProxyProgram p;
    p.showPage(true);
    p.start({{"QUILLON_TEST_ENGINE_TERM_DELAY", "never"}, {"QUILLON_TEST_ENGINE_WORKER", "1"}});
    ASSERT_TRUE(p.startedWell()) << p.program.output();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(p.appDir() / "engine.worker"); }));
    p.enginePid = json::parse(readFile(p.stateFile()))["engine"]["pid"];
    const int worker = std::stoi(readFile(p.appDir() / "engine.worker"));

    ::kill(p.program.pid(), SIGTERM);
    const auto status = p.program.program()->waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_TRUE(ProgramHarness::ended(p.enginePid));
    EXPECT_TRUE(ProgramHarness::ended(worker));
    EXPECT_EQ(p.helperCalls().size(), 2u);
    EXPECT_FALSE(fs::exists(p.stateFile()));
}

// A keyring prompt that nobody answers holds back neither the program's end
// nor the switching off of the system proxy.
TEST(ProxyLifecycleE2E, SIGTERMEndsTheProgramWhileAKeyringPromptIsOpen) {
    ProxyProgram p;
    p.program.startLockedKeyring("held identifier");
    p.showPage(true, {}, true);
    p.program.start();
    ASSERT_TRUE(p.program.reports().waitFor("start")) << p.program.output();
    ASSERT_EQ(p.program.reports().values("start").front(), (json{{"started", true}, {"error", ""}}));
    p.enginePid = json::parse(readFile(p.stateFile()))["engine"]["pid"];
    // The page's call for the identifier waits on the keyring's prompt.
    ASSERT_TRUE(waitUntil([&] { return p.program.keyringCalls().find("Prompt\n") != std::string::npos; }))
        << p.program.keyringCalls() << p.program.output();

    ::kill(p.program.pid(), SIGTERM);
    const auto status = p.program.program()->waitForExit();
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << p.program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(ProgramHarness::ended(p.enginePid));
    ASSERT_EQ(p.helperCalls().size(), 2u);
    EXPECT_EQ(p.helperCalls()[1][1], "off");
    EXPECT_FALSE(fs::exists(p.stateFile()));
}

// The X server's end (X11 sessions end that way) still runs the program's
// end: the proxy switched off, the engine ended, the runtime folder left
// clean, and the log says why.
TEST(ProxyLifecycleE2E, TheDisplaysEndSwitchesTheProxyOffAndLeavesNothingBehind) {
    ProxyProgram p;
    const fs::path xOutput = p.root() / "xvfb.txt";
    Child xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, xOutput);
    std::string display;
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream lines(readFile(xOutput));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = ":" + line;
        return !display.empty();
    })) << readFile(xOutput);
    const std::string outer = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    p.showPage(true, kPac);
    p.start({{"DISPLAY", display}});
    if (!outer.empty()) ::setenv("DISPLAY", outer.c_str(), 1);
    ASSERT_TRUE(p.startedWell()) << p.program.output();
    p.enginePid = json::parse(readFile(p.stateFile()))["engine"]["pid"];
    const fs::path runtime = p.program.root() / "runtime";
    auto runEntries = [&] {
        std::vector<std::string> entries;
        std::error_code error;
        for (fs::directory_iterator it(runtime, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("link-") || name.starts_with("quillon-icons-")) entries.push_back(name);
        }
        return entries;
    };
    ASSERT_TRUE(waitUntil([&] { return !runEntries().empty(); }));

    xvfb.stop();
    const auto status = p.program.program()->waitForExit();
    ASSERT_TRUE(status.has_value()) << p.program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    ASSERT_EQ(p.helperCalls().size(), 2u);
    EXPECT_EQ(p.helperCalls()[1].at(1), "off");
    EXPECT_TRUE(waitUntil([&] { return ProgramHarness::ended(p.enginePid); }));
    EXPECT_EQ(runEntries(), std::vector<std::string>{});
    EXPECT_NE(p.logs().find("The connection to the display was lost; the program ends."), std::string::npos) << p.logs();
}

// Two instances with one home, each on its own session bus: only the first
// manages the proxy; the second's start sets nothing and starts no engine,
// and the first's end still switches off what the first set.
TEST(ProxyLifecycleE2E, ASecondInstanceWithTheSameHomeSetsNothing) {
    ProxyProgram first;
    first.showPage(true, kPac);
    first.start();
    ASSERT_TRUE(first.startedWell()) << first.program.output();
    const int gate = json::parse(readFile(first.stateFile()))["engine"]["pid"];
    // Every engine process is the first's (its gate, the engine below it, a fork of the engine).
    auto allTheFirsts = [&] {
        for (int pid : first.engines()) {
            int up = pid;
            while (up > 1 && up != gate) up = parentOf(up);
            if (up != gate && !ProgramHarness::ended(pid)) return false;  // not a fork that ended meanwhile
        }
        return true;
    };
    const std::map<std::string, std::string> home = {
        {"HOME", first.root() / "home"}, {"XDG_DATA_HOME", first.root() / "home/.local/share"},
        {"XDG_CONFIG_HOME", first.root() / "home/.config"}, {"XDG_STATE_HOME", first.root() / "home/.local/state"},
        {"XDG_CACHE_HOME", first.root() / "home/.cache"}, {"XDG_RUNTIME_DIR", first.root() / "runtime"}};

    ProxyProgram second;  // its own session bus
    json info = json::parse(readFile(second.program.bundle() / "Info.json"));
    info["QuillonSystemSupportDirectory"] = (first.root() / "libexec").string();
    writeFile(second.program.bundle() / "Info.json", info.dump(2));
    second.showPage(true);
    second.start(home);
    ASSERT_TRUE(second.program.reports().waitFor("start")) << second.program.output();
    EXPECT_EQ(second.program.reports().values("start").front(), (json{{"started", false}, {"error", "设置系统代理失败"}}));
    // The log that the page shows says why.
    EXPECT_NE(first.logs().find("The proxy was not started: another instance of the program (process " +
                                std::to_string(first.program.pid()) + ") manages the system proxy"),
              std::string::npos)
        << first.logs();
    EXPECT_EQ(first.helperCalls().size(), 1u);
    EXPECT_TRUE(allTheFirsts());

    first.program.crash();
    EXPECT_TRUE(waitUntil([&] { return first.helperCalls().size() == 2; }));
    EXPECT_EQ(first.helperCalls().back().at(1), "off");
    EXPECT_TRUE(waitUntil([&] { return first.engines().empty(); }));
    EXPECT_TRUE(second.program.program()->running());
}

// The page's stop waits for the helper tool's "off", and the start after it
// for the end of an engine that ignores its stop (SIGKILL after the grace);
// the app's loop answers meanwhile, and each call is answered once its work
// is done, in the order asked.
TEST(ProxyLifecycleE2E, ThePagesProxyCallsWaitForTheirWorkWhileTheLoopAnswers) {
    ProxyProgram p("proxy/gated_helper");
    p.showSteps("auto,wait,stop,auto");
    p.hold("off");
    p.start({{"QUILLON_TEST_ENGINE_TERM_DELAY", "never"}});
    ASSERT_TRUE(p.program.reports().waitFor("waiting")) << p.program.output();
    ASSERT_TRUE(waitUntil([&] { return p.engineListens(); }));
    p.go();
    const int firstEngine = json::parse(readFile(p.stateFile()))["engine"]["pid"];
    ASSERT_TRUE(waitUntil([&] { return p.held(); })) << p.logs();

    EXPECT_TRUE(p.program.answersOnItsMainLoop());
    EXPECT_TRUE(p.program.reports().values("step3").empty());  // the stop waits for the tool
    p.release();

    ASSERT_TRUE(p.program.reports().waitFor("step3")) << p.program.reports().all();
    ASSERT_TRUE(p.program.reports().waitFor("step4")) << p.program.reports().all();
    EXPECT_EQ(p.program.reports().values("step3").front(), (json{{"step", "stop"}}));  // StopProxy() gives nothing back
    // Started only once the stopped engine had ended: no "already running".
    EXPECT_EQ(p.program.reports().values("step4").front(),
              (json{{"step", "auto"}, {"result", {{"started", true}, {"error", ""}}}}));
    EXPECT_TRUE(ProgramHarness::ended(firstEngine));
    EXPECT_NE(p.logs().find("killing it"), std::string::npos) << p.logs();
}

// Quitting with an engine that ignores its stop: the program still ends the
// engine and switches the proxy off before it ends, and its loop runs (and
// answers) until then.
TEST(ProxyLifecycleE2E, QuittingWithAStubbornEngineKeepsTheLoopRunningUntilTheProxyIsOff) {
    ProxyProgram p("proxy/gated_helper");
    p.showSteps("auto");
    p.start({{"QUILLON_TEST_ENGINE_TERM_DELAY", "never"}, {"QUILLON_TEST_ENGINE_WORKER", "1"}});
    ASSERT_TRUE(p.program.reports().waitFor("done")) << p.program.output();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(p.appDir() / "engine.worker"); }));
    p.enginePid = json::parse(readFile(p.stateFile()))["engine"]["pid"];
    const int worker = std::stoi(readFile(p.appDir() / "engine.worker"));
    p.hold("off");

    ::kill(p.program.pid(), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return p.held(); })) << p.logs();
    EXPECT_TRUE(p.program.answersOnItsMainLoop());
    EXPECT_TRUE(p.program.program()->running());
    p.release();

    const auto status = p.program.program()->waitForExit();
    ASSERT_TRUE(status.has_value()) << p.program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(ProgramHarness::ended(p.enginePid));
    EXPECT_TRUE(ProgramHarness::ended(worker));
    ASSERT_EQ(p.helperCalls().size(), 2u);
    EXPECT_EQ(p.helperCalls()[1].at(1), "off");
    EXPECT_FALSE(fs::exists(p.stateFile()));
}

// The start-up mending of what a killed run left (an engine that ignores its
// stop, the proxy set) runs off the loop: the page loads and the loop answers
// while it waits, and the page's start is answered after it.
TEST(ProxyLifecycleE2E, TheStartUpMendsAnOrphanOffTheLoopBeforeThePagesStart) {
    ProxyProgram p("proxy/gated_helper");
    p.showSteps("auto");
    p.start({{"QUILLON_TEST_ENGINE_TERM_DELAY", "never"}});
    // This run's report is in before the next run's can come.
    ASSERT_TRUE(p.program.reports().waitFor("step1")) << p.program.output();
    ASSERT_TRUE(waitUntil([&] { return p.engineListens(); }));
    p.enginePid = json::parse(readFile(p.stateFile()))["engine"]["pid"];
    ASSERT_GT(p.guard(), 0);
    p.crashWithItsGuard();

    p.hold("off");
    p.program.start();
    ASSERT_TRUE(waitUntil([&] { return p.held(); })) << p.logs();
    EXPECT_TRUE(p.program.reports().waitFor("ready", 2)) << p.program.reports().all();
    EXPECT_TRUE(p.program.answersOnItsMainLoop());
    EXPECT_EQ(p.program.reports().values("step1").size(), 1u);  // the page's start waits for the mending
    p.release();

    ASSERT_TRUE(p.program.reports().waitFor("step1", 2)) << p.program.reports().all();
    EXPECT_EQ(p.program.reports().values("step1")[1], (json{{"step", "auto"}, {"result", {{"started", true}, {"error", ""}}}}));
    const auto calls = p.helperCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].at(1), "off");
    EXPECT_EQ(calls[2].at(1), "auto");
    EXPECT_TRUE(ProgramHarness::ended(p.enginePid));
}
