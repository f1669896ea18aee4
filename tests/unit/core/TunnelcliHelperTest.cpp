/*
 * Tests the helper that installs, configures, starts and stops the tunnelcli engine, with a
 * temporary environment and test bundle standing in for the real folders. The engine is a fixture
 * script steered by QUILLON_TEST_ENGINE_* variables and by files in the application folder:
 * engine.exit makes it end, and it writes engine.args, engine.worker and engine.escapee. The
 * fixture keeps a weak pointer to each engine process that start() sees, so TearDown can end
 * leftovers and then wait for the helper to let go of them. The log recorder and counters let
 * tests check which lines appear and in what order relative to the terminal handler.
 */
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "TunnelcliHelper.h"
#include "quillon/core/Logger.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;

namespace {

// Members are destroyed in reverse order, so the helper goes before the log recorder, and env
// outlives bundle, which is built from env.root().
class TunnelcliHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::setupLogger();
        helper = TunnelcliHelper::create();
    }

    // Each weak pointer is locked first, so an engine that already ended and was released is
    // skipped.
    void TearDown() override {
        // Never leave an engine behind, and let every handler finish before the recorder goes.
        for (auto& weak : started) {
            if (auto process = weak.lock()) {
                process->terminate();
                // Two seconds of SIGTERM, then SIGKILL; the unbounded wait that follows reaps the
                // process either way.
                if (!process->waitUntilExit(std::chrono::seconds(2))) process->kill();  // one that ignores SIGTERM
                process->waitUntilExit();
            }
        }
        // Expiry means no shared pointer is left, neither the helper's nor one held by a pending
        // handler, so no handler can log after the recorder is gone.
        for (auto& weak : started) EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
        Logger::flush();
    }

    // tunnelCliDir() is this path plus "/tunnelcli/", with a trailing slash, which is why tests
    // append file names to it by plain string concatenation.
    fs::path appDir() const { return env.dataHome() / "QuillonTest"; }

    // The application folder is made as well, because the fixture engine writes its marker files
    // there.
    void installEngine() {
        fs::create_directories(helper->tunnelCliDir());
        fs::copy_file(fixture("engine/tunnelcli"), fs::path(helper->tunnelCliDir()) / "tunnelcli");
        fs::create_directories(appDir());
    }

    bool start() {
        // The counter goes up only if the terminated line is already in the log when the handler
        // runs; tests expect it to stay 0.
        bool launched = helper->start([this] {
            // Handler first, the line after it.
            terminatedLineBeforeHandler += log.count("Tunnelcli terminated.");
            ++terminalCalls;
        });
        // After a failed start this may record the engine that was already running a second time;
        // TearDown's lock() copes with duplicates.
        if (auto process = helper->clientProcess()) started.push_back(process);
        return launched;
    }

    bool waitForLine(const std::string& line) {
        // Lines reach the recorder only once flushed, so the flush is repeated on every poll.
        return waitUntil([&] {
            Logger::flush();
            return log.count(line) > 0;
        });
    }

    std::vector<std::string> engineLines() {
        Logger::flush();
        return log.matching("Tunnelcli");
    }

    TempEnvironment env;
    TestBundle bundle{env.root()};
    SystemLogRecorder log;
    std::shared_ptr<TunnelcliHelper> helper;
    std::vector<std::weak_ptr<Process>> started;
    // std::atomic, since the terminal handler updates them and tests read them while waiting.
    std::atomic<int> terminalCalls = 0, terminatedLineBeforeHandler = 0;
};

}  // namespace

TEST_F(TunnelcliHelperTest, FoldersAndSharedInstance) {
    // The shared instance is the same on repeated calls until replaceShared() swaps in another.
    EXPECT_EQ(helper->tunnelCliDir(), appDir().string() + "/tunnelcli/");
    auto shared = TunnelcliHelper::shared();
    EXPECT_EQ(TunnelcliHelper::shared(), shared);
    TunnelcliHelper::replaceShared(helper);
    EXPECT_EQ(TunnelcliHelper::shared(), helper);
}

// The install fixture records each run in install.runs under HOME, so that file's absence shows
// the script never started.
TEST_F(TunnelcliHelperTest, NothingRunsWhenAllEngineFilesArePresent) {
    bundle.addResource("engine/install_ok.sh", "install_tunnelcli.sh");
    for (auto name : TunnelcliHelper::kEngineFiles) writeFile(fs::path(helper->tunnelCliDir()) / name, "");
    helper->installIfNeeded();
    Logger::flush();
    EXPECT_FALSE(fs::exists(env.home() / "install.runs"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TunnelcliHelperTest, OneMissingFileRunsTheScriptOnceAndItsStatusDecides) {
    // Each case gives the script to place (none for nullptr), whether it keeps execute permission,
    // the one Info line expected and what install.runs should hold; an empty record means the
    // script never ran.
    struct Case { const char* fixture; bool executable; const char* line; const char* runs; } cases[] = {
        {"engine/install_ok.sh", true, "Install tunnelcli succeeded.", "1:[]\n"},
        {"engine/install_fails.sh", true, "Install tunnelcli failed.", "1:[]\n"},
        {nullptr, false, "Install tunnelcli failed.", ""},                  // not among the resources
        {"engine/install_ok.sh", false, "Install tunnelcli failed.", ""},  // cannot start
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fixture ? c.fixture : "none");
        // Script, engine folder and run record are reset so every case starts from the same state.
        fs::remove_all(bundle.resources() / "install_tunnelcli.sh");
        fs::remove_all(helper->tunnelCliDir());
        fs::remove(env.home() / "install.runs");
        if (c.fixture) {
            auto script = bundle.addResource(c.fixture, "install_tunnelcli.sh");
            if (!c.executable) fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
        }
        // All but the last library.
        for (auto name : TunnelcliHelper::kEngineFiles)
            if (std::string(name) != "libssl.so.1.1") writeFile(fs::path(helper->tunnelCliDir()) / name, "");

        // A recorder per case, so only this case's lines are counted: exactly one line, of Info
        // type.
        SystemLogRecorder lines;
        helper->installIfNeeded();
        Logger::flush();
        EXPECT_EQ(lines.linesOfType(SystemLog::Type::Info), std::vector<std::string>{c.line});
        EXPECT_EQ(lines.lines().size(), 1u);
        EXPECT_EQ(readFile(env.home() / "install.runs"), c.runs);
    }
}

// Uses the real script from the source tree; it finds the package through QUILLON_ENGINE_PACKAGE
// or in a tunnelcli folder beside it in the resources.
TEST_F(TunnelcliHelperTest, InstallScriptOfTheBundleInstallsFromThePackage) {
    fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "resources/install_tunnelcli.sh",
                  bundle.resources() / "install_tunnelcli.sh");
    // No package: a failure, nothing installed.
    helper->installIfNeeded();
    // The result line is awaited rather than read at once, since the script's outcome may be
    // logged after installIfNeeded returns.
    EXPECT_TRUE(waitForLine("Install tunnelcli failed."));
    EXPECT_FALSE(fs::exists(helper->tunnelCliDir()));

    fs::path package = env.root() / "package";
    for (auto name : TunnelcliHelper::kEngineFiles) writeFile(package / name, std::string("content of ") + name);
    env.setVariable("QUILLON_ENGINE_PACKAGE", package.string());
    helper->installIfNeeded();
    EXPECT_TRUE(waitForLine("Install tunnelcli succeeded."));
    for (auto name : TunnelcliHelper::kEngineFiles)
        EXPECT_EQ(readFile(fs::path(helper->tunnelCliDir()) / name), std::string("content of ") + name);
    // The engine binary must come out executable, not just copied.
    EXPECT_EQ(access((helper->tunnelCliDir() + "tunnelcli").c_str(), X_OK), 0);

    // A package beside the script in the resources serves too.
    env.setVariable("QUILLON_ENGINE_PACKAGE", std::nullopt);
    fs::remove_all(helper->tunnelCliDir());
    fs::rename(package, bundle.resources() / "tunnelcli");
    SystemLogRecorder lines;
    helper->installIfNeeded();
    // A fresh recorder so the success line of the earlier run is not counted again.
    EXPECT_TRUE(waitUntil([&] { Logger::flush(); return lines.count("Install tunnelcli succeeded.") == 1; }));
    EXPECT_TRUE(fs::exists(helper->tunnelCliDir() + "libssl.so.1.1"));
}

// The second write replaces the first content byte for byte; an empty string still leaves an empty
// file; the folder holding just one entry shows no temporary file was left, and nothing is logged.
TEST_F(TunnelcliHelperTest, WriteConfigReplacesTheFileAtomically) {
    fs::create_directories(appDir());
    helper->writeConfig("first");
    helper->writeConfig("{\"server\": \"ünïcode\"}");
    EXPECT_EQ(readFile(appDir() / "tunnelcli.conf"), "{\"server\": \"ünïcode\"}");
    helper->writeConfig("");
    EXPECT_TRUE(fs::exists(appDir() / "tunnelcli.conf"));
    EXPECT_EQ(fs::file_size(appDir() / "tunnelcli.conf"), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(appDir()), fs::directory_iterator()), 1);  // no temporary left
    Logger::flush();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TunnelcliHelperTest, WriteConfigCreatesAMissingApplicationFolder) {
    // Removing the whole data home shows writeConfig makes every missing folder on the path, the
    // last one with mode 0700.
    fs::remove_all(env.dataHome());
    helper->writeConfig("config");
    EXPECT_EQ(readFile(appDir() / "tunnelcli.conf"), "config");
    struct stat info {};
    ASSERT_EQ(stat(appDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(TunnelcliHelperTest, WriteConfigFailureIsLoggedAsAnError) {
    // A plain file where the application folder belongs makes the write fail.
    writeFile(appDir(), "a file where the folder belongs");
    helper->writeConfig("config");
    Logger::flush();
    auto errors = log.linesOfType(SystemLog::Type::Error);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 is a starts-with test: the line begins with the fixed prefix, followed
    // by the error text.
    EXPECT_EQ(errors[0].rfind("Writing tunnelcli.conf failed: ", 0), 0u) << errors[0];
}

// Standard output becomes Info lines and standard error becomes Error lines, each prefixed with
// "Tunnelcli: " and keeping its newline.
TEST_F(TunnelcliHelperTest, EngineOutputBecomesOneLinePerChunk) {
    installEngine();
    env.setVariable("QUILLON_TEST_ENGINE_STDOUT", "word\\n");
    env.setVariable("QUILLON_TEST_ENGINE_STDERR", "trouble\\n");
    ASSERT_TRUE(start());
    EXPECT_TRUE(waitUntil([&] {
        Logger::flush();
        return log.count("Tunnelcli: word\n") && log.count("Tunnelcli: trouble\n");
    }));
    EXPECT_EQ(log.linesOfType(SystemLog::Type::Info), std::vector<std::string>{"Tunnelcli: word\n"});
    EXPECT_EQ(log.linesOfType(SystemLog::Type::Error), std::vector<std::string>{"Tunnelcli: trouble\n"});
    // Started in the application folder with its configuration named relative to it.
    EXPECT_TRUE(waitUntil([&] { return readFile(appDir() / "engine.args").size() > 0; }));
    // The fixture writes its working folder, then one argument per line: the config is named
    // relative to the application folder.
    EXPECT_EQ(readFile(appDir() / "engine.args"), appDir().string() + "\n-f\ntunnelcli.conf\n");
}

TEST_F(TunnelcliHelperTest, OutputThatIsNotUtf8IsDropped) {
    installEngine();
    env.setVariable("QUILLON_TEST_ENGINE_EXIT", "0");
    // Each of these outputs is not valid UTF-8; the engine exits at once with status 0 after
    // printing it on both streams.
    for (const char* output : {"\\0342\\0202", "\\0377ok\\n", "\\0300\\0257", "\\0355\\0240\\0200"}) {
        SCOPED_TRACE(output);
        SystemLogRecorder lines;
        env.setVariable("QUILLON_TEST_ENGINE_STDOUT", output);
        env.setVariable("QUILLON_TEST_ENGINE_STDERR", output);
        ASSERT_TRUE(start());
        ASSERT_TRUE(waitUntil([&] { Logger::flush(); return lines.count("Tunnelcli terminated.") == 1; }));
        // Waiting for the process to be released shows both streams were read to the end, so a
        // late output line would already be in the log.
        ASSERT_TRUE(waitUntil([&] { return started.back().expired(); }));  // both streams read to the end
        Logger::flush();
        EXPECT_EQ(lines.lines(), std::vector<std::string>{"Tunnelcli terminated."});
    }
}

// An engine that ends by itself clears clientProcess, calls the handler once and logs the
// terminated line only after the handler ran.
TEST_F(TunnelcliHelperTest, EngineThatEndsByItselfCallsTheTerminalHandlerOnce) {
    installEngine();
    ASSERT_TRUE(start());
    ASSERT_TRUE(helper->clientProcess());
    writeFile(appDir() / "engine.exit", "");
    ASSERT_TRUE(waitForLine("Tunnelcli terminated."));
    EXPECT_TRUE(waitUntil([&] { return !helper->clientProcess(); }));
    ASSERT_TRUE(waitUntil([&] { return started.back().expired(); }));
    EXPECT_EQ(terminalCalls, 1);
    EXPECT_EQ(terminatedLineBeforeHandler, 0);
    EXPECT_EQ(engineLines(), std::vector<std::string>{"Tunnelcli terminated."});
}

TEST_F(TunnelcliHelperTest, StopEndsTheEngineWithoutTheTerminalHandler) {
    installEngine();
    ASSERT_TRUE(start());
    auto process = helper->clientProcess();
    helper->stop();
    // Either the stop is still marked as requested or the engine already ended, in which case the
    // end may have cleared the mark.
    EXPECT_TRUE(helper->manualStop() || !process->isRunning());
    helper->stop();  // again before the end: requested again, reported once
    ASSERT_TRUE(waitForLine("Tunnelcli stopped."));
    EXPECT_TRUE(waitUntil([&] { return !helper->clientProcess(); }));
    EXPECT_FALSE(helper->manualStop());
    EXPECT_EQ(terminalCalls, 0);
    // The test's own reference is dropped so the weak pointer can expire.
    process.reset();
    ASSERT_TRUE(waitUntil([&] { return started.back().expired(); }));
    EXPECT_EQ(engineLines(), std::vector<std::string>{"Tunnelcli stopped."});

    // With no engine left, stop() logs the same Default-type warning as with none ever started.
    helper->stop();  // the end is handled: nothing to stop
    Logger::flush();
    EXPECT_EQ(log.linesOfType(SystemLog::Type::Default),
              std::vector<std::string>{"Process not initialized or terminated with uncaught exception"});
}

TEST_F(TunnelcliHelperTest, StopWithoutAnEngineOnlyWarns) {
    helper->stop();
    Logger::flush();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Process not initialized or terminated with uncaught exception"});
    EXPECT_FALSE(helper->manualStop());
}

// Without the engine binary start() fails, logs one exception line and leaves no client process.
TEST_F(TunnelcliHelperTest, MissingEngineFailsTheStartAndKeepsTheState) {
    fs::create_directories(appDir());
    EXPECT_FALSE(start());
    EXPECT_FALSE(helper->clientProcess());
    EXPECT_EQ(log.matching("Exception thrown: ").size(), 1u);

    // With an engine running, a failed start leaves it in place.
    installEngine();
    ASSERT_TRUE(start());
    auto running = helper->clientProcess();
    fs::remove(helper->tunnelCliDir() + "tunnelcli");
    // The failed start keeps the running engine as the client process.
    EXPECT_FALSE(start());
    EXPECT_EQ(helper->clientProcess(), running);
    EXPECT_EQ(log.matching("Exception thrown: ").size(), 2u);
}

// The application hears only of its current engine; a stop asked of an
// earlier one says nothing about the current one's end.
TEST_F(TunnelcliHelperTest, StopRequestsAndEndsBelongToEachEngine) {
    installEngine();
    // The fixture delays its exit by SIGTERM, so the older engine is still running when the newer
    // one starts; engine.args showing up means its trap is set.
    env.setVariable("QUILLON_TEST_ENGINE_TERM_DELAY", "1");
    ASSERT_TRUE(start());
    auto older = helper->clientProcess();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(appDir() / "engine.args"); }));  // its trap is set
    helper->stop();
    ASSERT_TRUE(start());
    auto newer = helper->clientProcess();
    ASSERT_NE(older, newer);
    // The stop belonged to the older engine, so the newer one is not marked as manually stopped.
    EXPECT_FALSE(helper->manualStop());

    ::kill(newer->pid(), SIGKILL);  // the current engine ends by itself
    ASSERT_TRUE(waitForLine("Tunnelcli terminated."));
    EXPECT_EQ(terminalCalls, 1);
    older->waitUntilExit();
    newer.reset();
    older.reset();
    ASSERT_TRUE(waitUntil([&] { return started[0].expired() && started[1].expired(); }));
    EXPECT_EQ(terminalCalls, 1);
    // The older engine's later end calls no handler and adds no stopped line: only the current
    // engine's end is reported.
    EXPECT_EQ(engineLines(), std::vector<std::string>{"Tunnelcli terminated."});
    EXPECT_FALSE(helper->clientProcess());
}

TEST_F(TunnelcliHelperTest, AnEngineThatIgnoresItsStopIsKilledAfterTheGracePeriod) {
    installEngine();
    // The fixture ignores SIGTERM, so only the kill after kStopGrace ends it.
    env.setVariable("QUILLON_TEST_ENGINE_TERM_DELAY", "never");
    ASSERT_TRUE(start());
    auto process = helper->clientProcess();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(appDir() / "engine.args"); }));
    helper->stop();
    helper->stop();
    // stop() returns at once; both calls log one stopped line and one grace-period message in all.
    EXPECT_TRUE(process->isRunning());  // the stop did not wait for the end
    EXPECT_TRUE(helper->manualStop());

    ASSERT_TRUE(helper->waitUntilEnded(TunnelcliHelper::kStopGrace + TunnelcliHelper::kKillWait));
    EXPECT_EQ(process->terminationStatus(), SIGKILL);
    EXPECT_FALSE(helper->manualStop());
    EXPECT_EQ(terminalCalls, 0);
    EXPECT_EQ(engineLines(), std::vector<std::string>{"Tunnelcli stopped."});
    EXPECT_EQ(log.matching("The engine did not end within").size(), 1u);
}

// The end is still handled and reported after the helper object is released, since the test keeps
// the process alive.
TEST_F(TunnelcliHelperTest, EndAfterTheHelperIsGoneStillCallsTheTerminalHandler) {
    installEngine();
    ASSERT_TRUE(start());
    auto process = helper->clientProcess();
    helper.reset();
    process->terminate();
    ASSERT_TRUE(waitForLine("Tunnelcli terminated."));
    EXPECT_EQ(terminalCalls, 1);
}

// Whatever the engine starts goes with it: a worker that ignores SIGTERM,
// and one that also left the engine (a double fork) and its session, end
// with a stop and with an engine that ended by itself.
TEST_F(TunnelcliHelperTest, WhatTheEngineStartsEndsWithTheEngine) {
    installEngine();
    env.setVariable("QUILLON_TEST_ENGINE_WORKER", "1");
    env.setVariable("QUILLON_TEST_ENGINE_ESCAPEE", "1");
    const fs::path workerFile = appDir() / "engine.worker", escapeeFile = appDir() / "engine.escapee";
    // The stat fields after the name: [0] state, [3] session.
    auto stat = [](int pid) {
        const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = text.rfind(") ");
        std::vector<std::string> fields;
        if (close == std::string::npos) return fields;
        std::istringstream rest(text.substr(close + 2));
        for (std::string field; rest >> field;) fields.push_back(field);
        return fields;
    };
    auto ended = [&](int pid) {
        auto fields = stat(pid);
        // A missing stat file (process gone) or state Z (a zombie) both count as ended.
        return fields.empty() || fields[0] == "Z";
    };
    std::vector<int> left;
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped" : "ended by itself");
        fs::remove(workerFile);
        fs::remove(escapeeFile);
        fs::remove(appDir() / "engine.exit");
        ASSERT_TRUE(start());
        ASSERT_TRUE(waitUntil([&] { return fs::exists(workerFile) && fs::exists(escapeeFile); }));
        const int worker = std::stoi(readFile(workerFile)), escapee = std::stoi(readFile(escapeeFile));
        left.insert(left.end(), {worker, escapee});
        // Field 3 is the session id; the escapee's differs from the worker's because it started
        // its own session.
        ASSERT_NE(stat(escapee).at(3), stat(worker).at(3));  // it left the session
        if (stop) helper->stop();
        else writeFile(appDir() / "engine.exit", "");
        EXPECT_TRUE(helper->waitUntilEnded(TunnelcliHelper::kStopGrace + TunnelcliHelper::kKillWait));
        EXPECT_TRUE(ended(worker));
        EXPECT_TRUE(ended(escapee));
    }
    // Only the run that ended by itself calls the handler; the stopped run does not.
    EXPECT_EQ(terminalCalls, 1);
    for (int pid : left)  // what a failure left
        if (!ended(pid) && readFile("/proc/" + std::to_string(pid) + "/cmdline").find("engine.") != std::string::npos)
            ::kill(pid, SIGKILL);
}
