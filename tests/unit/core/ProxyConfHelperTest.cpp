/*
 * Tests ProxyConfHelper, which starts a local PAC server on a port drawn from 7150 to 7180 and
 * runs an installed helper tool with a mode and the PAC URL or proxy port. ProxyTestBundle sets up
 * a bundle with a helper fixture that records its arguments, and a log recorder that the
 * expectations read. ScriptedRandom feeds chosen draws through the constructor or setRandomSource
 * so blocked ports force retries. Later tests cover stopping the server on global and off modes,
 * helper failures, and installing the helper through an administrator runner.
 */
#include <gtest/gtest.h>

#include <set>

#include "HttpClient.h"
#include "ProxyTestSupport.h"
#include "ServerWaitFailure.h"
#include "quillon/core/PacServer.h"
#include "quillon/core/ProxyConfHelper.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;
using Type = SystemLog::Type;

namespace {

// The PAC text used as pacContent throughout, read once at static initialization.
const std::string kPac = pacOfThisProcess();

// The port of a PAC URL as the helper tool received it.
std::int64_t portOf(const std::string& url) {
    auto colon = url.rfind(':');
    return std::stoll(url.substr(colon + 1, url.find('/', colon) - colon - 1));
}

// A random source that yields the port 7150 + k for each k of the list, in turn.
struct ScriptedRandom {
    // One draw per requested offset, used in turn and repeated from the start once exhausted.
    std::vector<std::uint64_t> values;
    // Shared, so the test still reads the number of draws after copies of the source were handed
    // to the helper.
    std::shared_ptr<std::size_t> draws = std::make_shared<std::size_t>(0);
    // For k = 0: (0 + 46) / 31 = 1, and 1 * 31 = 31 has high half 0 and low half 31, which is not
    // rejected, so the port is 7150.
    explicit ScriptedRandom(std::vector<int> offsets) {
        // The smallest 64-bit value whose product with 31 has the high half k
        // and a low half that is not rejected (16 or more).
        for (int k : offsets)
            values.push_back(static_cast<std::uint64_t>(((static_cast<unsigned __int128>(k) << 64) + 16 + 30) / 31));
    }
    ProxyConfHelper::RandomSource source() const {
        // Captures copies of the values and of the counter pointer; the modulo makes a one-entry
        // list yield the same port on every draw.
        return [values = values, draws = draws] { return values[(*draws)++ % values.size()]; };
    }
};

}  // namespace

TEST(ProxyConfHelper, PathsAndUrls) {
    ProxyTestBundle t;
    EXPECT_EQ(ProxyConfHelper::helperPath(), t.helper().string());
    EXPECT_EQ(ProxyConfHelper::pacURL(7165), "http://127.0.0.1:7165/proxy.pac");
    // pacURL formats any number, even -1, without range checks.
    EXPECT_EQ(ProxyConfHelper::pacURL(-1), "http://127.0.0.1:-1/proxy.pac");
}

TEST(ProxyConfHelper, PortDrawMultipliesBy31AndRejectsTheBiasedLowValues) {
    // Each case lists the raw draws, the expected port and how many draws drawPacPort consumes.
    struct Case { std::vector<std::uint64_t> draws; std::int64_t port; std::size_t used; };
    const Case cases[] = {
        {{1}, 7150, 1},                           // 31: low half 31
        {{0, 1}, 7150, 2},                        // low half 0 < 16: drawn again
        {{0x8000000000000000ull}, 7165, 1},       // 15.5 * 2^64
        {{UINT64_MAX}, 7180, 1},                  // 30 * 2^64 + (2^64 - 31)
        {{0x0842108421084211ull, 1}, 7150, 2},    // low half 15: drawn again
        {{0xf7bdef7bdef7bdf0ull}, 7180, 1},       // low half 16: taken
    };
    for (const auto& c : cases) {
        std::size_t used = 0;
        auto random = [&] { return c.draws[used++]; };
        // The rejection rule is recomputed here, so a case table whose draws disagree with the
        // expected draw count fails on its own.
        unsigned __int128 product = static_cast<unsigned __int128>(c.draws[0]) * 31;
        bool rejected = static_cast<std::uint64_t>(product) < 16;
        EXPECT_EQ(rejected, c.used > 1);
        // The port is 7150 plus the high 64 bits of draw * 31, a value from 0 to 30.
        EXPECT_EQ(ProxyConfHelper::drawPacPort(random), c.port);
        EXPECT_EQ(used, c.used);
    }
    std::set<std::int64_t> seen;
    // The chance that 3000 draws miss a given one of 31 ports is (30/31)^3000, vanishingly small,
    // so every port from 7150 to 7180 should appear.
    for (int i = 0; i < 3000; ++i) seen.insert(ProxyConfHelper::drawPacPort(ProxyConfHelper::secureRandom));
    EXPECT_EQ(seen.size(), 31u);
    EXPECT_EQ(*seen.begin(), 7150);
    EXPECT_EQ(*seen.rbegin(), 7180);
}

TEST(ProxyConfHelper, AutoModeServesTheSnapshotAndRunsTheHelperWithItsUrl) {
    ProxyTestBundle t;
    t.installHelper("proxy/record_arguments");
    ProxyConfHelper helper;
    helper.pacContent = kPac;
    ASSERT_EQ(helper.enableAutoProxy(), SystemProxyOutcome::done);

    auto calls = t.helperCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The four arguments are --mode, auto, --pac-url and the URL.
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ((Call{calls[0][0], calls[0][1], calls[0][2]}), (Call{"--mode", "auto", "--pac-url"}));
    std::int64_t port = portOf(calls[0][3]);
    EXPECT_GE(port, 7150);
    EXPECT_LE(port, 7180);
    EXPECT_EQ(calls[0][3], ProxyConfHelper::pacURL(port));
    ASSERT_TRUE(helper.webServer() && helper.webServer()->isRunning());

    HttpReply reply = fetch("GET", calls[0][3]);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kPac);
    EXPECT_EQ(reply.contentType, "application/x-ns-proxy-autoconfig");
    // The path is matched without regard to case.
    EXPECT_EQ(fetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/PROXY.PAC").body, kPac);

    // The tool's output reaches the log unchanged, at info level.
    EXPECT_EQ(t.log.entries(), (std::vector<TypedLogRecorder::Entry>{
                                   {Type::Info, "helper ran: --mode auto --pac-url " + calls[0][3] + "\n"}}));

    // A new text is served only from the next start, by a new server.
    helper.pacContent = "changed";
    // The running server keeps the text it was started with; changing pacContent alone does not
    // affect it.
    EXPECT_EQ(fetch("GET", calls[0][3]).body, kPac);
    ASSERT_EQ(helper.enableAutoProxy(), SystemProxyOutcome::done);
    calls = t.helperCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(fetch("GET", calls[1][3]).body, "changed");
    // After the second start the first URL no longer serves the old text.
    EXPECT_FALSE(serves(calls[0][3], kPac));
}

// This fixture fetches the PAC URL while it runs, so the served line shows the server was up
// before the helper started.
TEST(ProxyConfHelper, ThePacServerAnswersWhileTheHelperRuns) {
    ProxyTestBundle t;
    t.installHelper("proxy/fetching_helper");
    ProxyConfHelper helper;
    helper.pacContent = kPac;
    ASSERT_EQ(helper.enableAutoProxy(), SystemProxyOutcome::done);
    EXPECT_EQ(t.log.count("served: " + kPac), 1u);
}

TEST(ProxyConfHelper, ThreeFailedStartsGivePacServerFailedWithoutRunningTheHelper) {
    ProxyTestBundle t;
    t.installHelper("proxy/record_arguments");
    PortBlocker blocked(7150 + 12);
    ASSERT_TRUE(blocked.bound());
    // Every draw yields 7162, the blocked port, so all three tries fail.
    ScriptedRandom random({12});
    ProxyConfHelper helper(random.source());
    helper.pacContent = kPac;
    EXPECT_EQ(helper.enableAutoProxy(), SystemProxyOutcome::pacServerFailed);
    // Three draws and no more: the helper gives up after the third failed start.
    EXPECT_EQ(*random.draws, 3u);
    EXPECT_TRUE(t.helperCalls().empty());
    // The last server object stays, not running; the failure is logged.
    ASSERT_NE(helper.webServer(), nullptr);
    EXPECT_FALSE(helper.webServer()->isRunning());
    EXPECT_EQ(t.log.entries(), (std::vector<TypedLogRecorder::Entry>{
                                   {Type::Error, "PAC server did not start after 3 tries: 127.0.0.1:7162: "
                                                 "Address already in use"}}));
}

// In a process of its own: the server's wait is made to fail through the
// process's descriptor limit.
TEST(ProxyConfHelperPacServerEnd, AStartAfterThePacServerEndedFailsRatherThanNameItsPort) {
    // With the threadsafe style the child re-runs the test binary for this test alone, so
    // descriptor limits it lowers do not reach the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto fail = [](const char* why) {
                // Exit code 1 fails EXPECT_EXIT, which expects 0, and the message names the check
                // that failed.
                std::fprintf(stderr, "%s\n", why);
                std::exit(1);
            };
            ProxyTestBundle t;
            t.installHelper("proxy/record_arguments");
            ProxyConfHelper helper;
            helper.pacContent = kPac;
            if (helper.enableAutoProxy() != SystemProxyOutcome::done) fail("no first start");
            const std::int64_t port = helper.pacPort();
            if (!failServerWait(static_cast<std::uint16_t>(port), [&] { return !helper.webServer()->isRunning(); }))
                fail("the PAC server still counts as running");

            // Every later draw gives a port that is held.
            int held = -1;
            int k = 0;
            for (; k < ProxyConfHelper::kPacPortCount && held < 0; ++k) {
                // The port the stopped server had is skipped, so the failure below comes from the
                // held port only.
                if (ProxyConfHelper::kFirstPacPort + k == port) continue;
                held = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(static_cast<std::uint16_t>(ProxyConfHelper::kFirstPacPort + k));
                // On success break skips ++k, so k still names the held offset.
                if (bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(held, 1) == 0)
                    break;
                close(held);
                held = -1;
            }
            if (held < 0) fail("no port of the range to hold");
            ScriptedRandom random({k});
            helper.setRandomSource(random.source());
            t.log.clear();

            if (helper.enableAutoProxy() != SystemProxyOutcome::pacServerFailed) fail("the start did not fail");
            if (helper.pacPort() != -1) fail("an old PAC port is kept");
            if (t.helperCalls().size() != 1) fail("the helper ran with an old PAC address");
            const std::string line = "PAC server did not start after 3 tries: 127.0.0.1:" +
                                     std::to_string(ProxyConfHelper::kFirstPacPort + k) + ": Address already in use";
            if (t.log.entries() != std::vector<TypedLogRecorder::Entry>{{Type::Error, line}}) fail("not logged");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProxyConfHelper, AStartThatSucceedsOnTheThirdTryIsUsed) {
    ProxyTestBundle t;
    t.installHelper("proxy/record_arguments");
    PortBlocker blocked(7150 + 3);
    ASSERT_TRUE(blocked.bound());
    // A port of the range that nobody holds now (other tests may serve on some).
    int free = -1;
    // Probes the range for a port that binds now, other than the blocked 7153.
    for (int k = 0; k < 31 && free < 0; ++k) {
        if (k == 3) continue;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(7150 + k));
        // The probe socket is closed right away so the helper can bind the same port.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) free = k;
        close(fd);
    }
    ASSERT_GE(free, 0);
    // The first two draws hit the blocked port 7153; the third names the free one.
    ScriptedRandom random({3, 3, free});
    ProxyConfHelper helper(random.source());
    helper.pacContent = kPac;
    ASSERT_EQ(helper.enableAutoProxy(), SystemProxyOutcome::done);
    EXPECT_EQ(*random.draws, 3u);
    // The helper gets the URL of the third draw's port.
    EXPECT_EQ(t.helperCalls().at(0).at(3), ProxyConfHelper::pacURL(7150 + free));
    EXPECT_EQ(fetch("GET", ProxyConfHelper::pacURL(7150 + free)).body, kPac);
}

TEST(ProxyConfHelper, GlobalModeStopsThePacServerAndPassesThePort) {
    ProxyTestBundle t;
    t.installHelper("proxy/record_arguments");
    ProxyConfHelper helper;
    helper.pacContent = kPac;
    ASSERT_EQ(helper.enableAutoProxy(), SystemProxyOutcome::done);
    std::string url = t.helperCalls().at(0).at(3);

    EXPECT_EQ(helper.enableGlobalProxy(1087), SystemProxyOutcome::done);
    EXPECT_EQ(t.helperCalls().at(1), (Call{"--mode", "global", "--port", "1087"}));
    // Global mode stops the PAC server, so the old URL no longer serves.
    EXPECT_FALSE(helper.webServer()->isRunning());
    EXPECT_FALSE(serves(url, kPac));

    // Switching off now names no PAC server, and no made-up address either.
    helper.disableProxy(1087);
    // With no server running the off call carries no --pac-url.
    EXPECT_EQ(t.helperCalls().at(2), (Call{"--mode", "off", "--port", "1087"}));
}

TEST(ProxyConfHelper, SwitchingOffRunsTheHelperBeforeStoppingThePacServer) {
    ProxyTestBundle t;
    t.installHelper("proxy/fetching_helper");
    ProxyConfHelper helper;
    helper.pacContent = kPac;
    ASSERT_EQ(helper.enableAutoProxy(), SystemProxyOutcome::done);
    std::string url = t.helperCalls().at(0).at(3);

    helper.disableProxy(1087);
    // With the server still running the off call carries its URL.
    EXPECT_EQ(t.helperCalls().at(1), (Call{"--mode", "off", "--port", "1087", "--pac-url", url}));
    // The off run still fetched the PAC text: the server stopped only afterwards.
    EXPECT_EQ(t.log.count("served: " + kPac), 2u);
    EXPECT_FALSE(helper.webServer()->isRunning());
    EXPECT_FALSE(serves(url, kPac));
}

TEST(ProxyConfHelper, AFailingHelperFailsTheModeItsWordsAreWarningsAndItsStatusAnError) {
    ProxyTestBundle t;
    t.installHelper("proxy/failing_helper");
    ProxyConfHelper helper;
    EXPECT_EQ(helper.enableGlobalProxy(1087), SystemProxyOutcome::helperFailed);
    // The tool's output is logged at default level, its exit status as an error line.
    EXPECT_EQ(t.log.entries(),
              (std::vector<TypedLogRecorder::Entry>{
                  {Type::Default, "cannot change the proxy settings\n"},
                  {Type::Error, "The system proxy was not set: the helper tool failed with exit status 3."}}));
}

// No helper is installed, so launching it throws; each mode's exception is logged once.
TEST(ProxyConfHelper, AMissingHelperFailsEveryModeAndSwitchingOffStillStopsThePacServer) {
    ProxyTestBundle t;
    ProxyConfHelper helper;
    EXPECT_EQ(helper.enableGlobalProxy(1087), SystemProxyOutcome::helperFailed);
    EXPECT_EQ(t.log.countPrefix("Exception thrown: "), 1u);

    helper.pacContent = kPac;
    // The server started for automatic mode before the helper failed, and it is not stopped on
    // that failure.
    EXPECT_EQ(helper.enableAutoProxy(), SystemProxyOutcome::helperFailed);
    // The PAC server of the failed automatic start keeps serving.
    ASSERT_TRUE(helper.webServer()->isRunning());
    std::string url = ProxyConfHelper::pacURL(helper.webServer()->port());
    EXPECT_EQ(fetch("GET", url).body, kPac);

    helper.disableProxy(1087);
    EXPECT_FALSE(helper.webServer()->isRunning());
    EXPECT_FALSE(serves(url, kPac));
    // Three exception lines in total: global, automatic and off.
    EXPECT_EQ(t.log.countPrefix("Exception thrown: "), 3u);
}

TEST(ProxyConfHelper, InstallRunsTheScriptThroughTheAdministratorRunnerAsAnArgumentVector) {
    ProxyTestBundle t;
    // A bundle folder whose name would break a shell text built from it.
    TestBundle bundle(t.env.root() / "it's a \"bundle\" $(touch pwned)");
    bundle.setInfo("QuillonSystemSupportDirectory", (t.env.root() / "libexec").string());
    bundle.setInfo("QuillonAdministratorRunner", bundle.addResource("proxy/administrator_runner").string());
    for (auto name : {"install_helper.sh", "proxy_conf_helper"})
        fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "resources" / name, bundle.resources() / name);

    ProxyConfHelper::shared().installHelperIfNeeded();
    // The runner receives /bin/bash and the script path as two separate arguments.
    EXPECT_EQ(recordedCalls(bundle.resources() / "administrator_runner"),
              (std::vector<Call>{{"/bin/bash", (bundle.resources() / "install_helper.sh").string()}}));
    ASSERT_TRUE(fs::exists(t.helper()));
    EXPECT_EQ(readFile(t.helper()), readFile(bundle.resources() / "proxy_conf_helper"));
    // No shell evaluated the folder name, so pwned was never created.
    EXPECT_FALSE(fs::exists(bundle.path().parent_path() / "pwned"));
    EXPECT_EQ(t.log.entries(), (std::vector<TypedLogRecorder::Entry>{{Type::Info, "Install ProxyHelper success"}}));

    // Present now: no prompt, no line.
    ProxyConfHelper::shared().installHelperIfNeeded();
    EXPECT_EQ(recordedCalls(bundle.resources() / "administrator_runner").size(), 1u);
    EXPECT_EQ(t.log.entries().size(), 1u);
}

TEST(ProxyConfHelper, InstallFailuresAreErrorLinesWithTheRunnersAccount) {
    ProxyTestBundle t;
    // The script only records its arguments and installs nothing, so each call tries the
    // installation again.
    t.bundle.addResource("proxy/record_arguments", "install_helper.sh");
    struct Case { std::string runner; std::string line; };
    const Case cases[] = {
        {t.bundle.addResource("proxy/dismissing_runner").string(),
         "Install ProxyHelper failed: exit status 126 (the administrator prompt was dismissed): "
         "Error executing command as another user: Request dismissed"},
        {"/bin/false", "Install ProxyHelper failed: exit status 1"},
    };
    for (const auto& c : cases) {
        t.log.clear();
        t.bundle.setInfo("QuillonAdministratorRunner", c.runner);
        // A new instance per case, so the previous case's dismissal does not suppress this
        // attempt.
        ProxyConfHelper().installHelperIfNeeded();  // a run of its own
        EXPECT_EQ(t.log.entries(), (std::vector<TypedLogRecorder::Entry>{{Type::Error, c.line}}));
    }

    // A runner that does not launch, and a script missing from the resources.
    t.bundle.setInfo("QuillonAdministratorRunner", (t.env.root() / "no-runner").string());
    fs::path dismissing = t.bundle.resources() / "dismissing_runner";
    // Step 0 uses a runner that does not exist; step 1 removes the script and restores the
    // dismissing runner.
    for (int step = 0; step < 2; ++step) {
        t.log.clear();
        ProxyConfHelper().installHelperIfNeeded();
        auto entries = t.log.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].first, Type::Error);
        EXPECT_EQ(entries[0].second.rfind("Install ProxyHelper failed: ", 0), 0u) << entries[0].second;
        fs::remove(t.bundle.resources() / "install_helper.sh");
        t.bundle.setInfo("QuillonAdministratorRunner", dismissing.string());
    }
    // Without the script no prompt is shown.
    EXPECT_EQ(recordedCalls(dismissing).size(), 1u);
    // No attempt installed the helper.
    EXPECT_FALSE(fs::exists(t.helper()));
}

// The administrator prompt is put up once per run: once dismissed, a later
// installation in the same run asks nothing.
TEST(ProxyConfHelper, ADismissedAdministratorPromptIsNotAskedAgainInTheSameRun) {
    ProxyTestBundle t;
    t.bundle.addResource("proxy/record_arguments", "install_helper.sh");
    const std::string runner = t.bundle.addResource("proxy/dismissing_runner").string();
    t.bundle.setInfo("QuillonAdministratorRunner", runner);
    ProxyConfHelper helper;
    helper.installHelperIfNeeded();
    // The same instance asks again; after the dismissal it neither calls the runner nor logs a
    // second failure.
    helper.installHelperIfNeeded();
    EXPECT_EQ(recordedCalls(runner).size(), 1u);
    EXPECT_EQ(t.log.countPrefix("Install ProxyHelper failed: "), 1u);
}
