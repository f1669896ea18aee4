#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <sys/wait.h>

#include "ProgramHarness.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The program with the recording helper tool and the fixture engine in place
// (so nothing is installed), showing proxy.html.
class ProxyProgram {
public:
    ProxyProgram() : program(json::object()) {
        json info = json::parse(readFile(program.bundle() / "Info.json"));
        info["QuillonSystemSupportDirectory"] = (root() / "libexec").string();
        writeFile(program.bundle() / "Info.json", info.dump(2));
        fs::create_directories(helper().parent_path());
        fs::copy_file(fixture("proxy/record_arguments"), helper());
        fs::create_directories(appDir() / "tunnelcli");
        fs::copy_file(fixture("engine/tunnelcli"), appDir() / "tunnelcli/tunnelcli");
    }
    ~ProxyProgram() {
        program.stop();
        // An engine a failed test left behind goes too.
        if (enginePid > 0 && readFile("/proc/" + std::to_string(enginePid) + "/cmdline").find(engine().string()) !=
                                 std::string::npos)
            ::kill(enginePid, SIGKILL);
    }

    fs::path root() const { return program.bundle().parent_path(); }
    fs::path appDir() const { return root() / "home/.local/share/QuillonTest"; }
    fs::path helper() const { return root() / "libexec/QuillonTest/proxy_conf_helper"; }
    fs::path engine() const { return appDir() / "tunnelcli/tunnelcli"; }
    fs::path stateFile() const { return appDir() / "proxy-state.json"; }
    std::string logs() const {
        std::string all;
        const fs::path folder = root() / "home/.local/state/app.quillon.Test/logs";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (entry.is_regular_file()) all += readFile(entry.path());
        return all;
    }
    std::vector<std::vector<std::string>> helperCalls() const { return recordedCalls(helper()); }

    // The page starts the proxy or not, then asks for the device identifier or not.
    void showPage(bool startProxy, const std::string& pac = {}, bool askDeviceIdentifier = false) {
        char* escaped = g_uri_escape_string(pac.c_str(), nullptr, FALSE);
        const std::string page = "public/proxy.html?port=" + std::to_string(program.reports().port()) +
                                 "&start=" + (startProxy ? "1" : "0") + "&pac=" + escaped +
                                 "&device=" + (askDeviceIdentifier ? "1" : "0");
        g_free(escaped);
        writeFile(program.bundle() / "Resources/public/config.json",
                  json{{"main", page}, {"plugins", {{"Quill", "QuillDispatch"}}}}.dump());
    }

    static bool ended(int pid) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(") ");
        return close == std::string::npos || stat[close + 2] == 'Z';
    }

    ProgramHarness program;
    int enginePid = -1;
};

}  // namespace

// A program killed while the proxy runs leaves the system proxy set and its
// engine running; the next start switches the one off and ends the other.
TEST(ProxyLifecycleE2E, TheNextStartMendsWhatAKilledProgramLeftBehind) {
    ProxyProgram p;
    const std::string pac = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1087\"; }\n";
    p.showPage(true, pac);
    p.program.start();
    ASSERT_TRUE(p.program.reports().waitFor("start")) << p.program.output();
    ASSERT_EQ(p.program.reports().values("start").front(), (json{{"started", true}, {"error", ""}}));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(p.stateFile()); }));
    const json record = json::parse(readFile(p.stateFile()));
    p.enginePid = record["engine"]["pid"];
    const std::string pacURL = record["systemProxy"]["pacURL"];
    ASSERT_EQ(p.helperCalls(), (std::vector<std::vector<std::string>>{{"--mode", "auto", "--pac-url", pacURL}}));

    p.program.crash();
    ASSERT_FALSE(ProxyProgram::ended(p.enginePid));  // the orphan runs on

    p.showPage(false);
    p.program.start();
    ASSERT_TRUE(p.program.reports().waitFor("idle")) << p.program.output();
    ASSERT_TRUE(waitUntil([&] { return p.helperCalls().size() == 2; })) << p.program.output();
    EXPECT_EQ(p.helperCalls()[1], (std::vector<std::string>{"--mode", "off", "--port", "1087", "--pac-url", pacURL}));
    EXPECT_TRUE(waitUntil([&] { return ProxyProgram::ended(p.enginePid); }));
    EXPECT_FALSE(fs::exists(p.stateFile()));
    EXPECT_TRUE(waitUntil([&] {
        const std::string logs = p.logs();
        return logs.find("Switched off the system proxy (mode auto, port 1087, PAC URL " + pacURL) != std::string::npos &&
               logs.find("Ended the engine (process " + std::to_string(p.enginePid) + ")") != std::string::npos;
    })) << p.logs();
}

// Quitting while the engine ignores its termination request still ends it
// before the program is gone.
TEST(ProxyLifecycleE2E, QuittingEndsAnEngineThatIgnoresItsStop) {
    ProxyProgram p;
    ::setenv("QUILLON_TEST_ENGINE_TERM_DELAY", "never", 1);
    p.showPage(true);
    p.program.start();
    ::unsetenv("QUILLON_TEST_ENGINE_TERM_DELAY");
    ASSERT_TRUE(p.program.reports().waitFor("start")) << p.program.output();
    ASSERT_EQ(p.program.reports().values("start").front(), (json{{"started", true}, {"error", ""}}));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(p.appDir() / "engine.args"); }));
    p.enginePid = json::parse(readFile(p.stateFile()))["engine"]["pid"];

    ::kill(p.program.pid(), SIGTERM);
    const auto status = p.program.program()->waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_TRUE(ProxyProgram::ended(p.enginePid));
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
    EXPECT_TRUE(ProxyProgram::ended(p.enginePid));
    ASSERT_EQ(p.helperCalls().size(), 2u);
    EXPECT_EQ(p.helperCalls()[1][1], "off");
    EXPECT_FALSE(fs::exists(p.stateFile()));
}
