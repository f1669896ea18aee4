#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "ProxyProgram.h"
#include "SealedText.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kPac = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1087\"; }\n";

}  // namespace

// A guard that was stopped when its program was killed holds the proxy lock
// and mends nothing. It is this user's own leftover: the next instance ends
// it, switches off what the killed program left, ends its engine and starts.
TEST(ProxyFailureE2E, TheNextInstanceEndsAStoppedGuardOfAKilledProgramAndMends) {
    ProxyProgram p;
    p.showPage(true, kPac);
    p.start();
    ASSERT_TRUE(p.startedWell()) << p.program.output();
    const json record = json::parse(readFile(p.stateFile()));
    p.enginePid = record["engine"]["pid"];
    const std::string pacURL = record["systemProxy"]["pacURL"];
    const int guard = p.guard();
    ASSERT_GT(guard, 0);
    // Never left stopped behind a failed expectation.
    const std::shared_ptr<void> release(nullptr, [guard](void*) { ::kill(guard, SIGKILL); });
    ASSERT_EQ(::kill(guard, SIGSTOP), 0);
    p.program.crash();
    ASSERT_FALSE(ProgramHarness::ended(guard));
    ASSERT_FALSE(ProgramHarness::ended(p.enginePid));

    p.program.start();  // the same page starts the proxy again
    ASSERT_TRUE(p.program.reports().waitFor("start", 2)) << p.program.output();
    EXPECT_EQ(p.program.reports().values("start").at(1), (json{{"started", true}, {"error", ""}})) << p.logs();
    EXPECT_TRUE(waitUntil([&] { return ProgramHarness::ended(guard); }));
    EXPECT_TRUE(waitUntil([&] { return ProgramHarness::ended(p.enginePid); }));
    const auto calls = p.helperCalls();
    ASSERT_EQ(calls.size(), 3u) << p.logs();
    EXPECT_EQ(calls[1], (std::vector<std::string>{"--mode", "off", "--port", "1087", "--pac-url", pacURL}));
    EXPECT_EQ(calls[2].at(1), "auto");
    EXPECT_NE(p.logs().find("Ended the proxy guard (process " + std::to_string(guard) + ")"), std::string::npos)
        << p.logs();
}

// After the page removed the trusted subframe that set up its script context
// last, the app's later calls (a decrypted text, the engine's own end) reach
// the page, not the frame that is gone.
TEST(ProxyFailureE2E, CallsAfterTheLastSubframeIsRemovedReachThePage) {
    ProxyProgram p;
    const std::string page = "public/proxy-frame.html?port=" + std::to_string(p.program.reports().port()) +
                             "&local=" + sealForVersion("{\"local\": 1}", "9.8.7");
    writeFile(p.program.bundle() / "Resources/public/config.json",
              json{{"main", page}, {"plugins", {{"Quill", "QuillDispatch"}}}}.dump());
    p.start();
    ASSERT_TRUE(p.program.reports().waitFor("frame")) << p.program.output();
    EXPECT_EQ(p.program.reports().values("frame").front()["Tessiro"], "object");  // a trusted frame
    ASSERT_TRUE(p.startedWell()) << p.program.output();
    ASSERT_TRUE(p.program.reports().waitFor("adLocal")) << p.program.output();
    EXPECT_EQ(p.program.reports().values("adLocal").front(), (json{{"in", "page"}, {"value", {{"local", 1}}}}));

    const auto engines = p.engines();
    ASSERT_EQ(engines.size(), 1u);
    ASSERT_EQ(::kill(engines.front(), SIGKILL), 0);
    ASSERT_TRUE(p.program.reports().waitFor("stopped")) << p.program.output();
    EXPECT_EQ(p.program.reports().values("stopped").front(), "page");
}

// A start whose work fails on the app's side (here: a data folder whose
// name is no UTF-8, which the state record cannot hold) fails with the
// engine's failure text, the reason is in the log files that the page
// shows, and what it set is switched off again.
TEST(ProxyFailureE2E, AStartWhoseWorkFailsGivesItsTextAndTheReasonInTheLogs) {
    ProxyProgram p;
    const fs::path odd = p.root() / "home/data-\xff";
    fs::create_directories(odd / "QuillonTest/tunnelcli");
    fs::copy_file(fixture("engine/tunnelcli"), odd / "QuillonTest/tunnelcli/tunnelcli");
    p.showPage(true);
    p.start({{"XDG_DATA_HOME", odd.string()}});
    ASSERT_TRUE(p.program.reports().waitFor("start")) << p.program.output();
    EXPECT_EQ(p.program.reports().values("start").front(), (json{{"started", false}, {"error", "启动代理服务失败"}}));
    EXPECT_NE(p.logs().find("The proxy's work for dispatch.startProxy failed: "), std::string::npos) << p.logs();
    const auto calls = p.helperCalls();
    ASSERT_EQ(calls.size(), 2u) << p.logs();
    EXPECT_EQ(calls[0].at(1), "global");
    EXPECT_EQ(calls[1].at(1), "off");
    EXPECT_TRUE(waitUntil([&] {
        return ProgramHarness::processesRunning((odd / "QuillonTest/tunnelcli/tunnelcli").string()).empty();
    }));
}
