/*
 * Checks the Quill object that page script reaches. A QuillDispatch set into a script context
 * forwards calls to the shared DispatchHost and keeps a last error per context. It also reads log
 * files, decrypts sealed texts keyed by the bundle version and hands them to the page's
 * QuillBridge, and probes the servers of a route list. The fixture makes a FakeHost the host,
 * gives window 1's controller the test's context as its current JavaScript context, and defines a
 * QuillBridge that records its calls. Page callbacks are queued to the main loop, so tests pump
 * the GLib default context until the recorded calls appear.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include <glib.h>

#include "ProbeServer.h"
#include "SealedText.h"
#include "TestEnvironment.h"
#include "app/page/DispatchHost.h"
#include "app/page/QuillDispatch.h"
#include "app/page/ReachableHelper.h"
#include "quillon/core/Logger.h"
#include "quillon/script/Class.h"
#include "shell/page/HostLink.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/WindowControllerHandle.h"

using namespace quillon;
using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Must match the test bundle's short version, since GetVersion returns it and sealForVersion uses
// it as the key.
const std::string kVersion = "9.8.7";  // the test bundle's, the key of sealed texts
// The probe answer that counts as reachable; the final line feed is part of it.
const std::string kReply = "quillon-probe-ok\n";

// The app process as the page sees it, recording what it was asked.
struct FakeHost : DispatchHost {
    std::vector<std::string> calls;
    std::string pac, config;
    std::int64_t port = -1;
    // Default start answer: a failure, whose text StartProxy leaves as the last error.
    StartResult startResult{false, "服务已经启动"};
    bool running = true, opens = true, launchAtLogin = false, launchAtLoginSet = false;
    std::string openedURL;

    // Each method first records its short name, then stores its argument or returns the canned
    // answer, chained with the comma operator.
    void setPacString(const std::string& text) override { calls.push_back("pac"), pac = text; }
    void setProxyConfig(const std::string& text, std::int64_t p) override { calls.push_back("config"), config = text, port = p; }
    StartResult startProxy() override { return calls.push_back("start"), startResult; }
    void stopProxy() override { calls.push_back("stop"); }
    bool isProxyRunning() override { return calls.push_back("running"), running; }
    bool openURL(const std::string& url) override { return calls.push_back("open"), openedURL = url, opens; }
    void setLaunchAtLogin(bool on) override { calls.push_back("setLaunch"), launchAtLoginSet = on; }
    bool isLaunchAtLoginEnabled() override { return calls.push_back("launch"), launchAtLogin; }
    void checkUpdate() override { calls.push_back("update"); }
    std::string deviceIdentifier() override { return calls.push_back("device"), "0123456789ABCDEF01234567"; }
};

// The page's QuillBridge, recording its calls as JSON.
constexpr const char* kBridge = R"(
    var calls = [];
    var QuillBridge = {
        SetAdGlobal: function (tag, config) { calls.push(['SetAdGlobal', tag, config]); },
        AdGlobal: function (tag, report) { calls.push(['AdGlobal', tag, report]); },
        SetAdLocal: function (value) { calls.push(['SetAdLocal', value === undefined ? 'undefined' : value]); },
        ProxyStopped: function () { calls.push(['ProxyStopped']); }
    };)";

// Runs the page's main loop until the condition holds (false on time-out).
bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    // The deadline is checked before each iteration, so a condition that never holds returns false
    // after about timeoutMs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // One non-blocking iteration; when no source was ready it sleeps a millisecond instead of
        // spinning.
        g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
    }
    return true;
}
void pumpFor(int ms) {
    // Pumps for the whole time, so late calls have arrived before a test checks that there were
    // none.
    pumpUntil([] { return false; }, ms);
}

class QuillDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The host must be shared, the controller must have the context, Quill must be set and the
        // bridge defined before any test evaluates page code.
        DispatchHost::setShared(host);
        controller->setJsContext(context);
        context.set("Quill", dispatch);
        context.evaluate(kBridge);
    }
    void TearDown() override {
        DispatchHost::setShared(nullptr);
        // Drops window 1 from the process-wide table, so the next test obtains its own controller.
        WindowControllerHandle::forget(1);
        // Some tests shorten the probe time-out; this puts the five-second value back.
        ReachableHelper::setTimeout(std::chrono::seconds(5));
    }

    json eval(const std::string& code, const script::Context& in) const {
        // JSON.stringify turns any value into JSON text; for undefined it gives undefined, which
        // becomes a null json.
        auto result = in.evaluate("JSON.stringify(" + code + ")");
        EXPECT_TRUE(result.ok()) << code;
        const std::string text = result.value.toString();
        return text == "undefined" ? json() : json::parse(text);
    }
    json eval(const std::string& code) const { return eval(code, context); }
    // typeof separates undefined from null, which eval would map to the same json.
    std::string type(const std::string& code) const { return context.evaluate("typeof " + code).value.toString(); }
    json calls(const script::Context& in) const { return eval("calls", in); }
    json calls() const { return calls(context); }

    TempEnvironment env;
    TestBundle bundle{env.root()};
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<WebViewHandle> webView = std::make_shared<WebViewHandle>(1);
    std::shared_ptr<WindowControllerHandle> controller = WindowControllerHandle::obtain(1, webView);
    script::Context context = script::Context::create();
    std::shared_ptr<QuillDispatch> dispatch = std::make_shared<QuillDispatch>(controller);
};

// Each host method is reached once, in call order, with its arguments.
TEST_F(QuillDispatchTest, MethodsReachTheAppWithTheirArguments) {
    EXPECT_EQ(eval("Quill.GetVersion()"), kVersion);
    eval("Quill.SetPacString('function FindProxyForURL(u, h) { return \"DIRECT\"; }')");
    EXPECT_EQ(host->pac, "function FindProxyForURL(u, h) { return \"DIRECT\"; }");
    eval("Quill.SetProxyConfig('engine config', 1087)");
    EXPECT_EQ(host->config, "engine config");
    EXPECT_EQ(host->port, 1087);
    EXPECT_EQ(eval("Quill.IsProxyRunning()"), true);
    eval("Quill.StopProxy()");
    eval("Quill.SetLaunchAtLogin(true)");
    EXPECT_TRUE(host->launchAtLoginSet);
    EXPECT_EQ(eval("Quill.IsLaunchAtLoginEnabled()"), false);
    eval("Quill.CheckUpdate()");
    EXPECT_EQ(eval("Quill.GetDeviceId()"), "0123456789ABCDEF01234567");
    EXPECT_EQ(host->calls, (std::vector<std::string>{"pac", "config", "running", "stop", "setLaunch", "launch",
                                                     "update", "device"}));
    // A missing text is no text: nothing is handed over.
    host->calls.clear();
    eval("Quill.SetPacString()");
    eval("Quill.SetProxyConfig(null, 1)");
    // Neither a missing PAC text nor a null config reaches the host.
    EXPECT_TRUE(host->calls.empty());
}

// A short version that is a number instead of a string gives an empty version.
TEST_F(QuillDispatchTest, GetVersionIsEmptyWithoutAShortVersion) {
    bundle.setInfo("CFBundleShortVersionString", 12);
    EXPECT_EQ(eval("Quill.GetVersion()"), "");
}

TEST_F(QuillDispatchTest, OnlyTheClearingMethodsEmptyLastError) {
    // Each round first has a failed start leave its text as the last error, then runs one method.
    // The methods marked true reset it to empty and the others leave it; a successful start clears
    // it as well.
    const std::vector<std::pair<std::string, bool>> methods = {
        {"Quill.GetVersion()", true},          {"Quill.SetPacString('')", true},
        {"Quill.SetProxyConfig('c', 1)", true}, {"Quill.StopProxy()", true},
        {"Quill.IsProxyRunning()", true},      {"Quill.OpenUrl('https://example.org/')", true},
        {"Quill.SetLaunchAtLogin(false)", true}, {"Quill.IsLaunchAtLoginEnabled()", true},
        {"Quill.CheckUpdate()", true},         {"Quill.GetLastError()", false},
        {"Quill.GetLogFiles()", false},        {"Quill.LogJSConsole('line')", false},
        {"Quill.GetDeviceId()", false},        {"Quill.SetAdGlobal('t', 3, '', 'zz')", false},
        {"Quill.SetAdLocal(3, '', 'zz')", false},
    };
    for (const auto& [call, clears] : methods) {
        host->startResult = {false, "服务已经启动"};
        EXPECT_EQ(eval("Quill.StartProxy()"), false);
        ASSERT_EQ(eval("Quill.GetLastError()"), "服务已经启动");
        context.evaluate(call);
        EXPECT_EQ(eval("Quill.GetLastError()"), clears ? "" : "服务已经启动") << call;
    }
    host->startResult = {true, ""};
    EXPECT_EQ(eval("Quill.StartProxy()"), true);
    EXPECT_EQ(eval("Quill.GetLastError()"), "");
}

// The last error belongs to each context's dispatch: a failed start in the fixture's context is
// not seen through the other context's Quill.
TEST_F(QuillDispatchTest, EachContextHasItsOwnLastError) {
    auto other = script::Context::create();
    other.set("Quill", std::make_shared<QuillDispatch>(controller));
    EXPECT_EQ(eval("Quill.StartProxy()"), false);
    EXPECT_EQ(eval("Quill.GetLastError()"), "服务已经启动");
    EXPECT_EQ(eval("Quill.GetLastError()", other), "");
}

TEST_F(QuillDispatchTest, OpenUrlReportsInvalidAndUnopenedAddresses) {
    struct Case {
        std::string url;
        bool opens;
        std::string error;
    };
    // The empty string, a space, a non-ASCII host and a bad percent escape are refused before the
    // host is asked. A valid address the host cannot open gives a different error, but it is still
    // handed over.
    for (const Case& c : std::vector<Case>{{"", true, "无效的网址"},
                                           {"http://exa mple.org/", true, "无效的网址"},
                                           {"http://例子.org/", true, "无效的网址"},
                                           {"http://example.org/%zz", true, "无效的网址"},
                                           {"https://example.org/a?b=c#d", true, ""},
                                           {"unknown-scheme:thing", false, "打开网页失败"}}) {
        host->opens = c.opens;
        host->openedURL.clear();
        // json dump quotes the address as a valid script string literal.
        context.evaluate("Quill.OpenUrl(" + json(c.url).dump() + ")");
        EXPECT_EQ(eval("Quill.GetLastError()"), c.error) << c.url;
        EXPECT_EQ(host->openedURL, c.error == "无效的网址" ? "" : c.url) << c.url;
    }
}

// Files are keyed by their path relative to the log folder and given as ArrayBuffers of their raw
// bytes, zero and 0xff included. An empty file gives an empty buffer, and a tree of folders alone
// gives undefined.
TEST_F(QuillDispatchTest, GetLogFilesGivesEveryFileBelowTheLogFolder) {
    const fs::path logs = Logger::logDirectoryPath();
    fs::create_directories(logs / "archive" / "empty");
    EXPECT_EQ(type("Quill.GetLogFiles()"), "undefined");  // only folders

    writeFile(logs / "app.log", "first line\n");
    writeFile(logs / "archive" / "old.log", std::string("\0\xff\x01", 3));
    writeFile(logs / "empty.log", "");
    const std::string read = R"((function () {
        var files = Quill.GetLogFiles(), out = {};
        for (var name in files) {
            if (!(files[name] instanceof ArrayBuffer)) return 'not a buffer: ' + name;
            out[name] = Array.from(new Uint8Array(files[name]));
        }
        return out;
    })())";
    EXPECT_EQ(eval(read), (json{{"app.log", json(std::vector<int>{'f', 'i', 'r', 's', 't', ' ', 'l', 'i', 'n', 'e', '\n'})},
                                {"archive/old.log", json(std::vector<int>{0, 255, 1})},
                                {"empty.log", json::array()}}));
}

// Without a context on the controller, or with no controller at all, GetLogFiles gives undefined
// even though a log file exists.
TEST_F(QuillDispatchTest, GetLogFilesWithoutControllerOrContextIsUndefined) {
    writeFile(fs::path(Logger::logDirectoryPath()) / "app.log", "x");
    controller->setJsContext({});
    EXPECT_EQ(type("Quill.GetLogFiles()"), "undefined");
    auto orphan = std::make_shared<QuillDispatch>(std::shared_ptr<WindowControllerHandle>());
    context.set("Orphan", orphan);
    EXPECT_EQ(type("Orphan.GetLogFiles()"), "undefined");
}

TEST_F(QuillDispatchTest, PageTextsEscapeTheTagAndInsertValuesAsExpressions) {
    // escapeTag makes a tag fit inside a single-quoted script string: quote, backslash, CR, LF,
    // U+2028 and U+2029 are escaped, and other text such as CJK stays as it is.
    for (const auto& [tag, escaped] : std::vector<std::pair<std::string, std::string>>{
             {"plain", "plain"},
             {"it's", "it\\'s"},
             {"back\\slash", "back\\\\slash"},
             {"two\nlines\r", "two\\nlines\\r"},
             {"sep\u2028par\u2029", "sep\\u2028par\\u2029"},
             {"中文", "中文"}})
        EXPECT_EQ(QuillDispatch::escapeTag(tag), escaped) << tag;

    // The route and servers go in as JSON with the slash escaped, and the congestion status is
    // written as BLOCK.
    const RouteConfig route{{"r/1", "路线"}, {{"a", "h1", "http", 80, ReachableStatus::congestion}}};
    EXPECT_EQ(QuillDispatch::setAdGlobalScript("t'", route),
              R"(QuillBridge.SetAdGlobal('t\'', {"route":{"name":"r\/1","title":"路线"},)"
              R"("servers":[{"name":"a","title":"h1","protocol":"http","port":80,"status":"BLOCK"}]}))");
    EXPECT_EQ(QuillDispatch::adGlobalScript("t", {"a", "A", ReachableStatus::congestion, std::nullopt}),
              R"(QuillBridge.AdGlobal('t', {"name":"a","title":"A","status":"BLOCK"}))");
    // A missing local value becomes the bare word undefined.
    EXPECT_EQ(QuillDispatch::setAdLocalScript(std::nullopt), "QuillBridge.SetAdLocal(undefined)");
}

// The decrypted text reaches the page as data: its JSON value, or the text
// itself as a string, never as script of its own.
TEST_F(QuillDispatchTest, SetAdLocalHandsTheTextOverAsData) {
    // Each text is sealed with the version key. Valid JSON becomes its value and anything else
    // becomes a string, so a text that tries to close the call and add a second one, or one that
    // carries a script end tag, reaches the page as a single string.
    const std::pair<std::string, json> cases[] = {
        {R"({"k": [1, "two"]})", json{{"k", {1, "two"}}}},
        {R"("text")", "text"},
        {"42", 42},
        {"1); QuillBridge.SetAdLocal(\"second call\"", "1); QuillBridge.SetAdLocal(\"second call\""},
        {"plain words\u2028</script>", "plain words\u2028</script>"},
        {"", ""},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        context.evaluate("calls = []");
        context.evaluate("Quill.SetAdLocal(3, '', '" + sealForVersion(text, kVersion) + "')");
        ASSERT_TRUE(pumpUntil([&] { return !calls().empty(); }));
        // Waits a little longer, so an unwanted second call would show up.
        pumpFor(20);
        EXPECT_EQ(calls(), json::array({json::array({"SetAdLocal", value})}));
    }
}

TEST_F(QuillDispatchTest, PageCallsWaitForTheMainLoopAndGoToTheLatestContext) {
    // The call returns before the bridge runs, so seenDuringCall is 0.
    context.evaluate("Quill.SetAdLocal(3, '', '" + sealForVersion("[1, \"two\"]", kVersion) +
                     "'); var seenDuringCall = calls.length;");
    EXPECT_EQ(eval("seenDuringCall"), 0);
    // A subframe made its context after the page: the text goes there.
    auto subframe = script::Context::create();
    subframe.evaluate(kBridge);
    // The text goes to whichever context the controller holds when the main loop runs: here the
    // subframe set after the call.
    controller->setJsContext(subframe);
    ASSERT_TRUE(pumpUntil([&] { return calls(subframe).size() == 1; }));
    EXPECT_EQ(calls(subframe), json::parse(R"([["SetAdLocal", [1, "two"]]])"));
    EXPECT_EQ(calls(), json::array());

    // evaluateInMainWindow picks the window by number and runs at once in its current context; the
    // check follows without pumping.
    evaluateInMainWindow(1, "QuillBridge.ProxyStopped()");
    EXPECT_EQ(calls(subframe).back(), json::array({"ProxyStopped"}));
    evaluateInMainWindow(99, "QuillBridge.ProxyStopped()");  // no such window: dropped
    EXPECT_EQ(calls(subframe).size(), 2u);
}

// A page that removes the subframe that reported last: later texts go to
// the last reported context that is still attached, the main page's.
TEST_F(QuillDispatchTest, PageCallsSkipContextsWhoseFrameIsGone) {
    auto subframe = script::Context::create();
    subframe.evaluate(kBridge);
    controller->setJsContext(subframe);
    auto gone = script::Context::create();
    gone.evaluate(kBridge);
    controller->setJsContext(gone);
    // Frames whose document left them read their window as null, or closed.
    gone.evaluate("var window = null;");
    subframe.evaluate("var window = { closed: true };");

    // Both later contexts read as detached, so delivery falls back to the fixture's context, which
    // was reported first.
    evaluateInMainWindow(1, "QuillBridge.ProxyStopped()");
    context.evaluate("Quill.SetAdLocal(3, '', '" + sealForVersion("7", kVersion) + "')");
    ASSERT_TRUE(pumpUntil([&] { return calls().size() == 2; }));
    EXPECT_EQ(calls(), json::parse(R"([["ProxyStopped"], ["SetAdLocal", 7]])"));
    EXPECT_EQ(calls(gone), json::array());
    EXPECT_EQ(calls(subframe), json::array());
    // A new frame's context takes the texts again.
    auto later = script::Context::create();
    later.evaluate(kBridge);
    controller->setJsContext(later);
    evaluateInMainWindow(1, "QuillBridge.ProxyStopped()");
    EXPECT_EQ(calls(later), json::array({json::array({"ProxyStopped"})}));
}

// A call that the app refused (its work failed) or that the link could not
// carry: a start fails with the engine's failure text, and every such call
// leaves its reason in the log.
TEST_F(QuillDispatchTest, CallsWithoutAnAnswerFailAndSayWhy) {
    // With no shared host, calls go through HostLink's transport, replaced here by one that fails
    // as refused or as link down. StartProxy then answers false with the general start-failure
    // text. Each of the four methods logs one line naming the method, the failure kind and the
    // reason.
    DispatchHost::setShared(nullptr);  // the link's host
    SystemLogRecorder log;
    static std::once_flag once;  // a second set-up would double every line
    std::call_once(once, [] { Logger::setupLogger(); });
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "link down");
        const std::string reason = refused ? "the proxy's work failed: boom" : "the connection was lost";
        HostLink::setTransport([&](const std::string&, const json&) {
            return link::Result<json>::failed(refused ? link::CallStatus::refused : link::CallStatus::down, reason);
        });
        EXPECT_EQ(eval("Quill.StartProxy()"), false);
        EXPECT_EQ(eval("Quill.GetLastError()"), "启动代理服务失败");
        eval("Quill.StopProxy()");
        eval("Quill.SetProxyConfig('c', 1087)");
        eval("Quill.SetPacString('p')");
        Logger::flush();
        for (const std::string method : {"StartProxy", "StopProxy", "SetProxyConfig", "SetPacString"})
            EXPECT_EQ(log.count("QuillDispatch." + method + " got no answer from the application (" +
                                (refused ? "refused" : "the link is down") + "): " + reason),
                      1u)
                << method;
    }
    // Removes the failing transport for the tests after this one.
    HostLink::setTransport(nullptr);
}

// Neither cipher decrypts, yet each call still reaches the page, with undefined.
TEST_F(QuillDispatchTest, SetAdLocalGivesUndefinedWhenNothingDecrypts) {
    context.evaluate("Quill.SetAdLocal(3, '', 'not hex'); Quill.SetAdLocal(7, '', '00')");
    ASSERT_TRUE(pumpUntil([&] { return calls().size() == 2; }));
    EXPECT_EQ(calls(), json::parse(R"([["SetAdLocal", "undefined"], ["SetAdLocal", "undefined"]])"));
}

// A cipher that is not hex, a decrypted text that is not JSON, and a list with a port above 65535
// each end without any page call.
TEST_F(QuillDispatchTest, SetAdGlobalEndsSilentlyOnBadInput) {
    for (const std::string& cipher :
         {std::string("zz"), sealForVersion("not json", kVersion),
          sealForVersion(R"({"route":{"name":"r","title":"R"},"servers":[{"name":"a","title":"A","protocol":"http","host":"127.0.0.1","port":70000,"status":"OK"}]})",
                         kVersion)})
        context.evaluate("Quill.SetAdGlobal('t', 3, '', '" + cipher + "')");
    pumpFor(200);
    EXPECT_EQ(calls(), json::array());
}

// Builds one server entry for the sealed list. The title is T- plus the name, which the probe
// reports carry, while the announcement shows the host as title.
json node(const std::string& name, const std::string& protocol, int port, const std::string& status,
          const std::string& host = "127.0.0.1") {
    return {{"name", name}, {"title", "T-" + name}, {"protocol", protocol}, {"host", host}, {"port", port}, {"status", status}};
}

TEST_F(QuillDispatchTest, SetAdGlobalAnnouncesReportsMaintenanceAndProbes) {
    ReachableHelper::setTimeout(std::chrono::seconds(2));
    // Probe servers: the exact reply, a reply without its line feed, a 500 answer, one that never
    // answers, one used only to count requests to maintenance servers, and a plain server reached
    // as https.
    auto live = ProbeServer::replying(kReply);
    auto other = ProbeServer::replying("quillon-probe-ok");  // no final line feed
    auto failing = ProbeServer::replying("Internal error", 500);
    auto silent = ProbeServer::silent();
    auto closed = ProbeServer::replying(kReply);
    auto plain = ProbeServer::replyingToAnything(kReply);  // no TLS
    const json list = {
        {"route", {{"name", "route-1"}, {"title", "Route/1"}}},
        {"servers",
         {node("live", "http", live.port(), "OK"), node("block", "http", live.port(), "BLOCK"),
          node("m1", "https", closed.port(), "MAINTAIN"), node("other", "http", other.port(), "OK"),
          node("failing", "http", failing.port(), "OK"), node("silent", "http", silent.port(), "BLOCK"),
          node("ftp", "ftp", live.port(), "MAINTAIN"), node("upper", "HTTP", live.port(), "OK"),
          node("badhost", "http", live.port(), "OK", "a b"), node("m2", "http", closed.port(), "MAINTAIN"),
          node("refused", "http", ProbeServer::closedPort(), "OK"), node("tls", "https", plain.port(), "OK")}}};
    context.evaluate("Quill.SetAdGlobal('it\\'s', 3, '', '" + sealForVersion(list.dump(), kVersion) + "')");
    // Ten calls: one announcement, two maintenance reports and seven probe reports. The ftp
    // server, the upper-case HTTP server and the bad host give no report.
    ASSERT_TRUE(pumpUntil([&] { return calls().size() == 10; }));
    pumpFor(100);
    const json seen = calls();
    ASSERT_EQ(seen.size(), 10u) << seen.dump();

    // The announcement first, with the hosts as titles and every server listed.
    EXPECT_EQ(seen[0][0], "SetAdGlobal");
    EXPECT_EQ(seen[0][1], "it's");
    EXPECT_EQ(seen[0][2]["route"], (json{{"name", "route-1"}, {"title", "Route/1"}}));
    ASSERT_EQ(seen[0][2]["servers"].size(), 12u);
    // The hosts as titles, with each server's protocol, port and listed status.
    EXPECT_EQ(seen[0][2]["servers"][0], (json{{"name", "live"}, {"title", "127.0.0.1"}, {"protocol", "http"},
                                              {"port", live.port()}, {"status", "OK"}}));
    EXPECT_EQ(seen[0][2]["servers"][2], (json{{"name", "m1"}, {"title", "127.0.0.1"}, {"protocol", "https"},
                                              {"port", closed.port()}, {"status", "MAINTAIN"}}));
    EXPECT_EQ(seen[0][2]["servers"][8], (json{{"name", "badhost"}, {"title", "a b"}, {"protocol", "http"},
                                              {"port", live.port()}, {"status", "OK"}}));
    // Then the maintenance servers in list order, without traffic.
    EXPECT_EQ(seen[1], json::parse(R"(["AdGlobal", "it's", {"name":"m1","title":"T-m1","status":"MAINTAIN"}])"));
    EXPECT_EQ(seen[2], json::parse(R"(["AdGlobal", "it's", {"name":"m2","title":"T-m2","status":"MAINTAIN"}])"));
    // Maintenance servers are reported without being contacted.
    EXPECT_EQ(closed.requests(), 0);
    // Then one report per probe, in the order the probes end; a lowered one
    // says why.
    std::map<std::string, std::string> reports;
    for (std::size_t i = 3; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i][1], "it's");
        EXPECT_EQ(seen[i][2]["title"], "T-" + seen[i][2]["name"].get<std::string>());
        reports[seen[i][2]["name"]] = seen[i][2]["status"].get<std::string>() + " " + seen[i][2].value("reason", "");
    }
    // A server that answers correctly keeps its listed status, BLOCK included. A wrong text, a 500
    // answer or a TLS failure lower it to MAINTAIN with "answer", a refused connection gives
    // "refused", and no reply within the time-out gives "timeout".
    EXPECT_EQ(reports, (std::map<std::string, std::string>{{"live", "OK "},
                                                           {"block", "BLOCK "},
                                                           {"other", "MAINTAIN answer"},
                                                           {"failing", "MAINTAIN answer"},
                                                           {"silent", "MAINTAIN timeout"},
                                                           {"refused", "MAINTAIN refused"},
                                                           {"tls", "MAINTAIN answer"}}));
    EXPECT_EQ(seen.back()[2]["name"], "silent");  // the time-out ends last
}

// The page may hold its main loop for longer than a probe may take: the
// request goes out meanwhile, and its time counts from then.
TEST_F(QuillDispatchTest, ProbesGoOutAndEndWhileThePageHoldsItsLoop) {
    // One-second time-out while the loop is held for 1.5 seconds. The request and its reply must
    // happen without the loop, and the hold must not count as a time-out.
    ReachableHelper::setTimeout(std::chrono::milliseconds(1000));
    auto live = ProbeServer::replying(kReply);
    const json list = {{"route", {{"name", "r"}, {"title", "R"}}}, {"servers", {node("live", "http", live.port(), "OK")}}};
    context.evaluate("Quill.SetAdGlobal('t', 3, '', '" + sealForVersion(list.dump(), kVersion) + "')");
    // No iteration of the page's loop from here until the report is asked for.
    const auto held = std::chrono::steady_clock::now();
    const auto end = held + std::chrono::seconds(20);
    while (live.requests() == 0 && std::chrono::steady_clock::now() < end) g_usleep(10 * 1000);
    ASSERT_EQ(live.requests(), 1) << "the probe's request did not go out while the page's loop was held";
    while (std::chrono::steady_clock::now() - held < std::chrono::milliseconds(1500)) g_usleep(10 * 1000);
    ASSERT_TRUE(pumpUntil([&] { return calls().size() == 2; }));
    EXPECT_EQ(calls()[1][2], json::parse(R"({"name":"live","title":"T-live","status":"OK"})"));
}

TEST_F(QuillDispatchTest, AnEmptyListGivesOnlyTheAnnouncement) {
    const std::string list = R"({"route":{"name":"r","title":"R"},"servers":[]})";
    // An empty tag and an empty server list give only the announcement, with no report after it.
    context.evaluate("Quill.SetAdGlobal('', 3, '', '" + sealForVersion(list, kVersion) + "')");
    ASSERT_TRUE(pumpUntil([&] { return calls().size() == 1; }));
    pumpFor(100);
    EXPECT_EQ(calls(), json::parse(R"([["SetAdGlobal", "", {"route":{"name":"r","title":"R"},"servers":[]}]])"));
}

TEST_F(QuillDispatchTest, AProbeWithoutAReplyTextInTheBundleKeepsNothing) {
    // With the bundle's reply text set to null, even an empty reply does not count as the expected
    // answer, so the status becomes maintain.
    bundle.setInfo("QuillonProbeReplyText", nullptr);
    auto empty = ProbeServer::replying("");
    bool reported = false;
    ReachableHelper::test({"n", "N", "http", "127.0.0.1", static_cast<std::uint16_t>(empty.port()), ReachableStatus::fine},
                          [&](const ReachableReport& report) {
                              reported = true;
                              EXPECT_EQ(report.status, ReachableStatus::maintain);
                          });
    ASSERT_TRUE(pumpUntil([&] { return reported; }));
}

}  // namespace
