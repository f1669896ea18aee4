// The web interface as shipped in resources/public, in the real program, driven
// the way a user goes through it: clicks and typing in the page, with the
// helper tool and the engine of the tests behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>

#include "ProbeServer.h"
#include "ProgramHarness.h"
#include "SealedText.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The shipped page through its driver script: each call runs one command in
// the page and returns its value.
class ShippedPage {
public:
    explicit ShippedPage(ProgramHarness& program) : program_(program) {}

    // A page that stopped answering fails each later call at once, so that a
    // test that goes on past it ends with its first failure in sight.
    json run(const std::string& op, json args = json::array()) {
        if (silent_) {
            ADD_FAILURE() << "not run: " << op << " " << args.dump() << " (the page stopped answering)";
            return {};
        }
        const int id = ++last_;
        program_.reports().post({{"id", id}, {"op", op}, {"args", args}});
        const std::string name = "r" + std::to_string(id);
        const WaitNote note("the page's answer to " + op + " " + args.dump());
        if (!program_.reports().waitFor(name, 1, 20000)) {
            silent_ = true;
            ADD_FAILURE() << "the page did not run " << op << " " << args.dump() << " within 20 s\n"
                          << program_.output();
            return {};
        }
        const json result = program_.reports().values(name).front();
        if (result.contains("error")) ADD_FAILURE() << op << " " << args.dump() << ": " << result["error"];
        return result.value("value", json());
    }

    // The texts of the elements that the selector finds.
    std::vector<std::string> texts(const std::string& selector) {
        std::vector<std::string> found;
        for (const json& element : run("read", {selector})) found.push_back(element["text"]);
        return found;
    }
    std::string text(const std::string& selector) {
        auto found = texts(selector);
        return found.empty() ? std::string("<none>") : found.front();
    }
    json element(const std::string& selector) {
        json found = run("read", {selector});
        return found.empty() ? json() : found.front();
    }
    bool waitForText(const std::string& selector, const std::string& expected, int timeoutMs = 15000,
                     CallSite where = {}) {
        const WaitNote note("the text \"" + expected + "\" in " + selector, where);
        return waitUntil([&] { return text(selector) == expected; }, timeoutMs);
    }

private:
    ProgramHarness& program_;
    int last_ = 0;
    bool silent_ = false;
};

// The helper tool's calls of one mode ("off", "global", "auto").
int helperCalls(const fs::path& helper, const std::string& mode) {
    int count = 0;
    std::string previous;
    for (std::string text = readFile(helper.string() + ".calls"), line; !text.empty(); text.erase(0, line.size() + 1)) {
        line = text.substr(0, text.find('\n'));
        count += previous == "--mode" && line == mode;
        previous = line;
    }
    return count;
}

json node(const std::string& name, int port, const std::string& status = "OK") {
    return {{"name", name}, {"title", "T-" + name}, {"protocol", "http"},
            {"host", "127.0.0.1"}, {"port", port}, {"status", status}};
}

// The program with the shipped interface, the helper tool and an engine in
// place (nothing is installed), its system log caught.
class ShippedInterfaceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = program_.bundle().parent_path();
        helper_ = root_ / "libexec/QuillonTest/proxy_conf_helper";
        engineFolder_ = root_ / "home/.local/share/QuillonTest/tunnelcli";
        logs_ = root_ / "home/.local/state/app.quillon.Test/logs";
        program_.useShippedInterface();
        program_.captureSystemLog();
        // The page asks for the device identifier at once: a keyring on the
        // private bus answers, where none would keep the page waiting.
        keyring_.emplace(std::vector<std::string>{"sh", "-c",
                                                  "echo quillon-test | exec gnome-keyring-daemon --foreground "
                                                  "--unlock --components=secrets"},
                         root_ / "keyring.out");
        info_ = json::parse(readFile(program_.bundle() / "Info.json"));
        info_["QuillonSystemSupportDirectory"] = (root_ / "libexec").string();
        fs::create_directories(helper_.parent_path());
        fs::copy_file(fixture("proxy/record_arguments"), helper_);
        fs::create_directories(engineFolder_);
        // Ends only when a file "release" appears after its termination request,
        // so that the page can be seen while the engine is on its way out. It
        // says when it listens for that request: one that came earlier would
        // end it at once.
        writeFile(engineFolder_ / "tunnelcli",
                  "#!/bin/sh\n"
                  "trap 'while [ ! -e \"" + release().string() + "\" ]; do sleep 0.02; done; exit 0' TERM\n"
                  ": > \"" + listening().string() + "\"\n"
                  "while :; do sleep 0.02; done\n");
        fs::permissions(engineFolder_ / "tunnelcli", fs::perms::owner_all);
    }

    void start() {
        writeFile(program_.bundle() / "Info.json", info_.dump(2));
        program_.start();
        ASSERT_TRUE(waitUntil([&] { return page_.text("#state-title") == "服务未启动"; }, 30000))
            << program_.output() << program_.reports().all();
    }

    fs::path release() const { return root_ / "engine.release"; }
    fs::path listening() const { return root_ / "engine.listening"; }

    // The configuration form, as a user fills it in; the mode as the form
    // shows it unless one is chosen ("auto", "global").
    void saveConfiguration(const std::string& pac, const std::string& mode = "") {
        page_.run("click", {"[data-page=config]"});
        page_.run("set", {"#config-port", "1087"});
        page_.run("set", {"#config-text", "engine configuration"});
        page_.run("set", {"#pac-text", pac});
        if (!mode.empty()) page_.run("click", {"#mode-" + mode});
        page_.run("submit", {"#config-form"});
        page_.run("click", {"[data-page=overview]"});
    }

    ProgramHarness program_{json::object()};
    std::optional<Child> keyring_;
    ShippedPage page_{program_};
    json info_;
    fs::path root_, helper_, engineFolder_, logs_;
};

TEST_F(ShippedInterfaceE2E, StopWaitsForTheEngineAndAnEngineThatEndedItselfCanBeStopped) {
    start();
    saveConfiguration("");  // the global mode
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务运行中")) << page_.text("#start-error");
    ASSERT_EQ(helperCalls(helper_, "global"), 1);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(listening()); }));

    // The engine is asked to end and lingers: the page says so, and a second
    // click cannot run the helper's "off" again.
    page_.run("click", {"#stop-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "正在停止…"));
    g_usleep(600 * 1000);
    EXPECT_EQ(page_.text("#state-title"), "正在停止…");
    EXPECT_TRUE(page_.element("#stop-button")["disabled"]);
    EXPECT_TRUE(page_.element("#start-button")["disabled"]);
    page_.run("click", {"#stop-button"});
    g_usleep(400 * 1000);
    EXPECT_EQ(helperCalls(helper_, "off"), 1);

    writeFile(release(), "");
    EXPECT_TRUE(page_.waitForText("#state-title", "服务未启动"));
    EXPECT_EQ(page_.text("#nav-status"), "未运行");
    EXPECT_FALSE(page_.element("#start-button")["disabled"]);
    EXPECT_EQ(helperCalls(helper_, "off"), 1);
    fs::remove(release());

    // An engine that ends by itself leaves the system proxy pointing at it:
    // the banner says so and offers the stop, which switches it off.
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务运行中"));
    const int engine = ProgramHarness::engineOf(engineFolder_.parent_path());
    ASSERT_NE(engine, 0) << "no engine below the recorded gate";
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(page_.waitForText("#state-title", "服务已意外停止")) << program_.output();
    EXPECT_TRUE(page_.element("#stopped-banner")["shown"]);
    EXPECT_FALSE(page_.element("#stop-button")["disabled"]);
    page_.run("click", {"#stopped-stop"});
    EXPECT_TRUE(page_.waitForText("#state-title", "服务未启动"));
    EXPECT_EQ(helperCalls(helper_, "off"), 2);
    EXPECT_FALSE(page_.element("#stopped-banner")["shown"]);
}

TEST_F(ShippedInterfaceE2E, AReimportedListKeepsItsOwnReportsAndPastedTextsAreNeverRun) {
    auto live = ProbeServer::replying("quillon-probe-ok\n");
    auto silent = ProbeServer::silent();
    start();
    page_.run("click", {"[data-page=servers]"});
    auto import = [&](const std::string& name, const json& servers) {
        const json list = {{"route", {{"name", "route"}, {"title", "线路"}}}, {"servers", servers}};
        page_.run("set", {"#list-tag", name});
        page_.run("set", {"#list-type", "3"});
        page_.run("set", {"#list-cipher", sealForVersion(list.dump(), "9.8.7")});
        page_.run("submit", {"#list-form"});
    };
    auto statuses = [&] { return page_.texts("#route-lists .badge"); };
    using Texts = std::vector<std::string>;

    // The first import of "X" waits for its silent servers (five seconds); the
    // second one's answer at once. The first one's late reports must not count.
    import("X", {node("a", silent.port()), node("b", silent.port())});
    ASSERT_TRUE(waitUntil([&] { return statuses() == Texts{"检测中…", "检测中…"}; }));
    import("X", {node("a", live.port()), node("b", live.port())});
    ASSERT_TRUE(waitUntil([&] { return statuses() == Texts{"可用", "可用"}; })) << ::testing::PrintToString(statuses());
    g_usleep(6500 * 1000);  // past the first import's time-outs
    EXPECT_EQ(statuses(), (Texts{"可用", "可用"}));
    EXPECT_EQ(page_.texts("#route-lists .summary"), Texts{"可用 2 / 共 2"});
    EXPECT_EQ(page_.texts("#route-lists .card.route").size(), 1u);

    // A pasted text that decrypts to a script expression: whatever the user
    // clicks on this page, it is never evaluated.
    page_.run("set", {"#list-tag", "pasted"});
    page_.run("set", {"#list-cipher", sealForVersion("(window.__pasted = 'ran')", "9.8.7")});
    page_.run("clickAll", {"#page-servers form"});
    g_usleep(1500 * 1000);
    EXPECT_EQ(page_.run("global", {"__pasted"}), json());
}

TEST_F(ShippedInterfaceE2E, StartWarnsOfUnsetServiceSettingsAndTheLogListShowsStampsNewestFirst) {
    info_["QuillonProbeReplyText"] = "";
    info_["QuillonCryptoNonceText"] = "nonce-text-value";
    info_["QuillonCryptoKeyMask"] = 7;
    info_["QuillonCryptoExtraInfoMask"] = 9;  // QuillonCryptoKeyText missing
    setenv("TZ", "UTC", 1);  // the page shows the stamps in local time
    writeFile(logs_ / "app.quillon.Test 2026-01-02--03-04-05-006.log", "oldest\n");
    writeFile(logs_ / "app.quillon.Test 2026-03-01--00-00-00-000.log", "older\n");
    writeFile(logs_ / "app.quillon.Test 2026-03-01--00-00-00-000 2.log", "older, second of that moment\n");
    start();

    // One warning per unset setting, by name, in the program's own log file.
    fs::path current;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& entry : fs::directory_iterator(logs_))
            if (readFile(entry.path()).find("Service setting QuillonCryptoKeyText") != std::string::npos)
                current = entry.path();
        return !current.empty();
    }, 30000)) << program_.output();
    const std::string log = readFile(current);
    EXPECT_NE(log.find("Service setting QuillonProbeReplyText is not set in Info.json"), std::string::npos) << log;
    for (const char* set : {"QuillonCryptoNonceText", "QuillonCryptoKeyMask", "QuillonCryptoExtraInfoMask"})
        EXPECT_EQ(log.find(set), std::string::npos) << set;
    EXPECT_EQ(log.find("nonce-text-value"), std::string::npos);

    // The list: stamps in place of the names, the newest first and opened.
    page_.run("click", {"[data-page=logs]"});
    const auto labels = page_.texts("#log-list .name");
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_TRUE(labels[0].starts_with("20")) << labels[0];
    EXPECT_EQ(std::vector<std::string>(labels.begin() + 1, labels.end()),
              (std::vector<std::string>{"2026-03-01 00:00:00 (2)", "2026-03-01 00:00:00", "2026-01-02 03:04:05"}));
    EXPECT_NE(page_.text("#log-text").find("Service setting QuillonProbeReplyText"), std::string::npos);
    EXPECT_EQ(page_.text("#log-name"), labels[0]);
}

TEST_F(ShippedInterfaceE2E, EmptyConsoleLinesStayOutOfTheSystemLogAndTheMainMenuIsChinese) {
    start();
    page_.run("dispatch", {"LogJSConsole"});
    page_.run("dispatch", {"LogJSConsole", nullptr});
    page_.run("dispatch", {"LogJSConsole", ""});
    page_.run("dispatch", {"LogJSConsole", "after the empty ones"});
    ASSERT_TRUE(waitUntil([&] {
        return readFile(program_.systemLog()).find("after the empty ones") != std::string::npos;
    })) << readFile(program_.systemLog());
    const std::string lines = "\n" + readFile(program_.systemLog());
    EXPECT_EQ(lines.find("\n14 \n"), std::string::npos) << lines;  // user facility, info level

    // The main menu in the interface's language.
    for (const json& path : {json{"QuillonTest", "退出 QuillonTest"}, json{"QuillonTest", "帮助"},
                             json{"编辑", "撤销"}, json{"编辑", "重做"}, json{"编辑", "剪切"},
                             json{"编辑", "复制"}, json{"编辑", "粘贴"}, json{"编辑", "全选"}})
        EXPECT_EQ(page_.run("menuHas", path), true) << path.dump();
    for (const json& path : {json{"Edit"}, json{"QuillonTest", "Quit QuillonTest"}})
        EXPECT_EQ(page_.run("menuHas", path), false) << path.dump();
}

}  // namespace

namespace {

// The notifications shown so far whose summary is the text.
std::vector<json> shownWith(ProgramHarness& program, const std::string& summary) {
    std::vector<json> found;
    for (const json& shown : program.notifications())
        if (shown["summary"] == summary) found.push_back(shown);
    return found;
}

// The menus open over the program's windows: GTK names their windows after
// the program ("quillon"; the search ignores case, the main window is "Quillon").
std::vector<std::string> openMenus() {
    std::vector<std::string> menus;
    for (const std::string& window : ProgramHarness::windowsNamed("quillon"))
        if (ProgramHarness::xdotool({"getwindowname", window}) == "quillon\n") menus.push_back(window);
    return menus;
}

}  // namespace

// Closed to the tray, the window says nothing: the desktop does. The first
// close says that the program still runs; an engine that ends meanwhile is
// announced, and a click on that brings the window back.
TEST_F(ShippedInterfaceE2E, WhileTheWindowIsClosedTheDesktopSaysThatTheServiceStopped) {
    program_.startNotificationService(false);
    start();
    saveConfiguration("");
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务运行中")) << page_.text("#start-error");
    ASSERT_EQ(ProgramHarness::windowsNamed("Quillon").size(), 1u);

    ProgramHarness::closeWindow(ProgramHarness::windowsNamed("Quillon").front());
    ASSERT_TRUE(waitUntil([&] { return page_.run("visibility") == "hidden"; }));
    EXPECT_TRUE(ProgramHarness::windowsNamed("Quillon").empty());
    ASSERT_TRUE(waitUntil([&] { return !shownWith(program_, "QuillonTest 仍在运行").empty(); }))
        << ::testing::PrintToString(program_.notifications());
    EXPECT_NE(shownWith(program_, "QuillonTest 仍在运行")[0]["body"].get<std::string>().find("显示窗口"),
              std::string::npos);

    const int engine = ProgramHarness::engineOf(engineFolder_.parent_path());
    ASSERT_NE(engine, 0) << "no engine below the recorded gate";
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !shownWith(program_, "代理服务已意外停止").empty(); }, 20000))
        << ::testing::PrintToString(program_.notifications()) << program_.output();
    const json stopped = shownWith(program_, "代理服务已意外停止")[0];
    EXPECT_NE(stopped["body"].get<std::string>().find("重新启动服务"), std::string::npos) << stopped;
    EXPECT_TRUE(ProgramHarness::windowsNamed("Quillon").empty());

    program_.clickNotification(stopped["id"]);
    ASSERT_TRUE(waitUntil([&] { return ProgramHarness::windowsNamed("Quillon").size() == 1; })) << program_.output();
    EXPECT_TRUE(waitUntil([&] { return page_.run("visibility") == "visible"; }));
    EXPECT_EQ(page_.text("#state-title"), "服务已意外停止");

    // The note about the tray is given once; the engine's end again while the
    // window is shown is told by the window alone.
    ProgramHarness::closeWindow(ProgramHarness::windowsNamed("Quillon").front());
    ASSERT_TRUE(waitUntil([&] { return page_.run("visibility") == "hidden"; }));
    program_.clickNotification(stopped["id"]);
    ASSERT_TRUE(waitUntil([&] { return page_.run("visibility") == "visible"; }));
    page_.run("click", {"#stopped-stop"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务未启动"));
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务运行中"));
    const int again = ProgramHarness::engineOf(engineFolder_.parent_path());
    ASSERT_NE(again, 0) << "no engine below the recorded gate";
    ASSERT_EQ(::kill(again, SIGKILL), 0);
    ASSERT_TRUE(page_.waitForText("#state-title", "服务已意外停止"));
    EXPECT_EQ(shownWith(program_, "QuillonTest 仍在运行").size(), 1u);
    EXPECT_EQ(shownWith(program_, "代理服务已意外停止").size(), 1u);
}

// A start that cannot work is not offered; one that fails shows its reason
// and the log lines that it wrote.
TEST_F(ShippedInterfaceE2E, AStartNeedsAConfigurationAndAFailedOneShowsItsLogLines) {
    // A helper that refuses to set the desktop, with a word of its own.
    fs::remove(helper_);
    fs::copy_file(fixture("proxy/exiting_helper"), helper_);
    setenv("QUILLON_TEST_HELPER_STATUS", "2", 1);
    setenv("QUILLON_TEST_HELPER_NOTE", "the desktop refused the proxy settings\n", 1);
    start();
    EXPECT_TRUE(page_.element("#start-button")["disabled"]);
    EXPECT_EQ(page_.text("#state-detail"), "请先在“代理配置”中填写本地代理端口和引擎配置并保存，然后才能启动服务。");
    EXPECT_TRUE(page_.element("#setup-link")["shown"]);
    page_.run("click", {"#start-button"});
    EXPECT_FALSE(page_.element("#start-error")["shown"]);

    // A port alone is no configuration either.
    page_.run("click", {"[data-page=config]"});
    page_.run("set", {"#config-port", "1087"});
    page_.run("submit", {"#config-form"});
    EXPECT_EQ(page_.text("#config-saved"), "请填写引擎配置。");
    page_.run("click", {"[data-page=overview]"});
    EXPECT_TRUE(page_.element("#start-button")["disabled"]);
    EXPECT_EQ(readFile(helper_.string() + ".calls"), "");

    saveConfiguration("");
    EXPECT_FALSE(page_.element("#start-button")["disabled"]);
    EXPECT_FALSE(page_.element("#setup-link")["shown"]);
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "启动失败"))
        << page_.text("#state-title") << " " << page_.text("#start-error") << program_.output();
    EXPECT_EQ(page_.text("#start-error-text"), "启动失败：设置系统代理失败");
    EXPECT_TRUE(page_.element("#start-error-log")["shown"]);
    const std::string lines = page_.text("#start-error-lines");
    EXPECT_NE(lines.find("the desktop refused the proxy settings"), std::string::npos) << lines;
    // Only this start's lines: none of the program's start-up.
    EXPECT_EQ(lines.find("Service setting"), std::string::npos) << lines;
}

TEST_F(ShippedInterfaceE2E, ACheckForUpdatesEndsInANotificationAndHelpSaysWhenNothingOpensIt) {
    // The package service of the tests on a bus of its own, as the system bus.
    const fs::path busOutput = root_ / "system-bus.txt";
    Child systemBus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, busOutput);
    ASSERT_TRUE(waitUntil([&] { return readFile(busOutput).find('\n') != std::string::npos; }));
    const std::string address = readFile(busOutput).substr(0, readFile(busOutput).find('\n'));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    const fs::path packagesOutput = root_ / "packagekit.out";
    Child packages({fixture("updater/packagekit.py").string(), (root_ / "packagekit.log").string(), "current"},
                   packagesOutput);
    ASSERT_TRUE(waitUntil([&] { return readFile(packagesOutput).find("ready") != std::string::npos; }));
    info_["QuillonSupportPageURL"] = "x-quillon-unhandled:support";
    program_.startNotificationService(false);
    start();

    page_.run("click", {"[data-page=settings]"});
    EXPECT_EQ(page_.text("#update-detail"), "检查是否有新版本；结果会以系统通知显示。");
    page_.run("click", {"#update-button"});
    ASSERT_TRUE(waitUntil([&] { return !shownWith(program_, "已是最新版本").empty(); }))
        << ::testing::PrintToString(program_.notifications()) << program_.output();
    EXPECT_EQ(shownWith(program_, "已是最新版本")[0]["body"], "QuillonTest 1.0 是最新版本（软件包 quillon）。");

    // 帮助, from the keyboard: nothing opens the address, and the user is told.
    ASSERT_TRUE(waitUntil([&] { return ProgramHarness::windowsNamed("QuillonTest").empty(); }));
    ProgramHarness::xdotool({"key", "F10"});
    ASSERT_TRUE(waitUntil([&] { return openMenus().size() == 1; }));
    ProgramHarness::xdotool({"key", "Down"});
    ProgramHarness::xdotool({"key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return ProgramHarness::windowsNamed("QuillonTest").size() == 1; }))
        << program_.output();
    ASSERT_TRUE(waitUntil([&] {
        return program_.logText().find("Opening URL failed: x-quillon-unhandled:support") != std::string::npos;
    })) << program_.logText();
}

// Removing a saved list asks first, with "取消" focused: a Return while
// tabbing keeps the list, and the focus is back on its button. Confirmed, the
// list goes and the focus goes on to the list beside it, then to the form.
TEST_F(ShippedInterfaceE2E, RemovingAListAsksFirstAndOneReturnKeepsIt) {
    auto live = ProbeServer::replying("quillon-probe-ok\n");
    start();
    page_.run("click", {"[data-page=servers]"});
    using Texts = std::vector<std::string>;
    // Each list probed before the next comes.
    Texts probed;
    for (const char* name : {"first", "second"}) {
        const json list = {{"route", {{"name", "route"}, {"title", std::string("线路 ") + name}}},
                           {"servers", {node("a", live.port())}}};
        page_.run("set", {"#list-tag", name});
        page_.run("set", {"#list-type", "3"});
        page_.run("set", {"#list-cipher", sealForVersion(list.dump(), "9.8.7")});
        page_.run("submit", {"#list-form"});
        probed.push_back("可用");
        ASSERT_TRUE(waitUntil([&] { return page_.texts("#route-lists .badge") == probed; }))
            << ::testing::PrintToString(page_.texts("#route-lists .badge"));
    }
    ASSERT_EQ(page_.texts("#route-lists h2"), (Texts{"线路 second", "线路 first"}));

    page_.run("focus", {"#route-lists .route-head button"});
    ProgramHarness::xdotool({"key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return page_.element("#remove-dialog")["shown"] == true; }));
    EXPECT_EQ(page_.text("#remove-title"), "移除“second”？");
    EXPECT_EQ(page_.run("focused")["id"], "remove-cancel");
    ProgramHarness::xdotool({"key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return page_.element("#remove-dialog")["shown"] == false; }));
    EXPECT_EQ(page_.texts("#route-lists h2"), (Texts{"线路 second", "线路 first"}));
    EXPECT_EQ(page_.run("focused")["text"], "移除");
    // Escape keeps it too.
    ProgramHarness::xdotool({"key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return page_.element("#remove-dialog")["shown"] == true; }));
    ProgramHarness::xdotool({"key", "Escape"});
    ASSERT_TRUE(waitUntil([&] { return page_.element("#remove-dialog")["shown"] == false; }));
    EXPECT_EQ(page_.texts("#route-lists h2").size(), 2u);

    page_.run("click", {"#route-lists .route-head button"});
    page_.run("click", {"#remove-confirm"});
    EXPECT_EQ(page_.texts("#route-lists h2"), Texts{"线路 first"});
    const json focused = page_.run("focused");
    EXPECT_EQ(focused["className"], "card route");
    EXPECT_TRUE(focused["text"].get<std::string>().starts_with("线路 first")) << focused;
    page_.run("click", {"#route-lists .route-head button"});
    page_.run("click", {"#remove-confirm"});
    EXPECT_TRUE(page_.texts("#route-lists h2").empty());
    EXPECT_EQ(page_.run("focused")["id"], "list-tag");
}

// The mode is a choice of its own: the global mode keeps the PAC script, and
// going back to the automatic mode needs no typing, also after a restart.
// While the service runs, the form shows what it runs with and one hint.
TEST_F(ShippedInterfaceE2E, TheModeIsChosenApartFromThePacScriptWhichIsKept) {
    const std::string pac = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
    start();
    saveConfiguration(pac, "global");
    EXPECT_EQ(page_.text("#fact-mode"), "全局");
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务运行中")) << page_.text("#start-error");
    EXPECT_EQ(helperCalls(helper_, "global"), 1);
    EXPECT_EQ(helperCalls(helper_, "auto"), 0);

    page_.run("click", {"[data-page=config]"});
    EXPECT_EQ(page_.element("#pac-text")["value"], pac);
    EXPECT_EQ(page_.text("#config-saved"), "服务运行中，请先停止服务再修改配置。");
    EXPECT_EQ(page_.text("#page-config").find("修改后"), std::string::npos) << page_.text("#page-config");
    EXPECT_TRUE(page_.element("#config-form button[type=submit]")["disabled"]);
    EXPECT_TRUE(page_.element("#mode-auto")["disabled"]);
    EXPECT_TRUE(page_.element("#pac-text")["readOnly"]);

    page_.run("click", {"[data-page=overview]"});
    page_.run("click", {"#stop-button"});
    writeFile(release(), "");
    ASSERT_TRUE(page_.waitForText("#state-title", "服务未启动"));
    program_.stopProgram();
    program_.start();
    ASSERT_TRUE(waitUntil([&] { return page_.text("#state-title") == "服务未启动"; }, 30000)) << program_.output();
    page_.run("click", {"[data-page=config]"});
    EXPECT_EQ(page_.element("#pac-text")["value"], pac);
    EXPECT_TRUE(page_.element("#mode-global")["checked"]);
    EXPECT_FALSE(page_.element("#pac-text")["readOnly"]);
    page_.run("click", {"#mode-auto"});
    page_.run("submit", {"#config-form"});
    page_.run("click", {"[data-page=overview]"});
    EXPECT_EQ(page_.text("#fact-mode"), "自动（PAC）");
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务运行中")) << page_.text("#start-error");
    EXPECT_EQ(helperCalls(helper_, "auto"), 1);

    // The automatic mode without a script is no configuration.
    page_.run("click", {"#stop-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务未启动"));
    page_.run("click", {"[data-page=config]"});
    page_.run("set", {"#pac-text", " "});
    page_.run("submit", {"#config-form"});
    EXPECT_EQ(page_.text("#config-saved"), "自动模式需要 PAC 脚本；不用 PAC 脚本时请选择“全局”。");
}

// An engine that ends by itself says why in its output: the page shows its
// last words wherever it says that the service stopped, and the desktop's
// notice of the end opens the overview with them in view.
TEST_F(ShippedInterfaceE2E, AnEngineThatEndsShowsItsLastWordsAndTheNoticeOpensThem) {
    // Each run of the engine numbers its words; the first waits for a word
    // from the test, later ones end at once.
    const fs::path count = root_ / "engine.count", go = root_ / "engine.go";
    writeFile(engineFolder_ / "tunnelcli",
              "#!/bin/sh\n"
              "n=$(($(cat \"" + count.string() + "\" 2>/dev/null || echo 0) + 1)); echo $n > \"" + count.string() + "\"\n"
              "while [ ! -e \"" + go.string() + "\" ]; do sleep 0.02; done\n"
              "echo \"listening on 127.0.0.1:1087 (run $n)\"\n"
              "echo \"bind: address already in use (run $n)\" >&2\n"
              "exit 1\n");
    program_.startNotificationService(false);
    start();
    saveConfiguration("");
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务运行中")) << page_.text("#start-error");

    // Closed to the tray with another page scrolled down.
    page_.run("click", {"[data-page=config]"});
    page_.run("scroll", {".content", 10000});
    ProgramHarness::closeWindow(ProgramHarness::windowsNamed("Quillon").front());
    ASSERT_TRUE(waitUntil([&] { return page_.run("visibility") == "hidden"; }));
    writeFile(go, "");
    ASSERT_TRUE(waitUntil([&] { return !shownWith(program_, "代理服务已意外停止").empty(); }, 20000))
        << ::testing::PrintToString(program_.notifications()) << program_.output();
    const json stopped = shownWith(program_, "代理服务已意外停止")[0];
    EXPECT_NE(stopped["body"].get<std::string>().find("bind: address already in use (run 1)"), std::string::npos)
        << stopped;

    program_.clickNotification(stopped["id"]);
    ASSERT_TRUE(waitUntil([&] { return page_.run("visibility") == "visible"; }));
    EXPECT_TRUE(waitUntil([&] { return page_.element("#page-overview")["shown"] == true; }));
    EXPECT_TRUE(page_.run("inView", {"#stopped-banner"}));
    EXPECT_TRUE(page_.run("inView", {"#state-title"}));
    std::string words = page_.text("#stopped-lines");
    EXPECT_NE(words.find("bind: address already in use (run 1)"), std::string::npos) << words;
    EXPECT_NE(words.find("listening on 127.0.0.1:1087 (run 1)"), std::string::npos) << words;

    // Started again, it ends at once: its own words only, seen on any page.
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(waitUntil([&] { return page_.text("#stopped-lines").find("(run 2)") != std::string::npos; }))
        << page_.text("#stopped-lines") << page_.text("#start-error");
    EXPECT_EQ(page_.text("#state-title"), "服务已意外停止");
    words = page_.text("#stopped-lines");
    EXPECT_NE(words.find("bind: address already in use (run 2)"), std::string::npos) << words;
    EXPECT_EQ(words.find("(run 1)"), std::string::npos) << words;
    page_.run("click", {"[data-page=servers]"});
    EXPECT_TRUE(page_.run("inView", {"#stopped-lines"}));
}

// While the stop runs nothing says that the proxy still points at Quillon;
// a check for updates, which answers with a notification only, leaves no
// claim of its own on the page.
TEST_F(ShippedInterfaceE2E, WhileStoppingNothingSaysRunningAndAnUpdateCheckClaimsNoOutcome) {
    // No system bus: no package service to ask.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root_ / "no-system-bus").string()).c_str(), 1);
    program_.startNotificationService(false);
    start();
    saveConfiguration("");
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "服务运行中")) << page_.text("#start-error");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(listening()); }));

    const json stopping = json::array({"正在停止…", "正在关闭系统代理，并等待代理引擎退出。", "正在停止"});
    EXPECT_EQ(page_.run("clickThenRead", {"#stop-button", "#state-title", "#state-detail", "#nav-status"}), stopping);
    // Until the engine has ended.
    ASSERT_TRUE(waitUntil([&] { return helperCalls(helper_, "off") == 1; }));
    EXPECT_EQ(page_.run("clickThenRead", {"#stop-button", "#state-title", "#state-detail", "#nav-status"}), stopping);
    writeFile(release(), "");
    ASSERT_TRUE(page_.waitForText("#state-title", "服务未启动"));

    page_.run("click", {"[data-page=settings]"});
    const std::string before = page_.text("#update-detail");
    page_.run("click", {"#update-button"});
    ASSERT_TRUE(waitUntil([&] { return !shownWith(program_, "无法检查更新").empty(); }))
        << ::testing::PrintToString(program_.notifications()) << program_.output();
    EXPECT_EQ(page_.text("#update-detail"), before);
}

// A first start without the engine package, or without the administrator
// prompt that installs the helper tool, says what to do, in Chinese.
TEST_F(ShippedInterfaceE2E, AStartWithoutTheEngineOrTheHelperToolSaysWhatToDo) {
    const std::string engine = readFile(engineFolder_ / "tunnelcli");
    fs::remove(engineFolder_ / "tunnelcli");
    fs::remove(helper_);
    info_["QuillonAdministratorRunner"] = (root_ / "no-such-pkexec").string();
    start();
    saveConfiguration("");
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(page_.waitForText("#state-title", "启动失败")) << program_.output();
    std::string advice = page_.text("#start-error-advice");
    EXPECT_TRUE(page_.element("#start-error-advice")["shown"]);
    for (const char* part : {"引擎软件包", "QUILLON_ENGINE_PACKAGE", "重新启动 Quillon"})
        EXPECT_NE(advice.find(part), std::string::npos) << part << " in " << advice;

    writeFile(engineFolder_ / "tunnelcli", engine);
    fs::permissions(engineFolder_ / "tunnelcli", fs::perms::owner_all);
    page_.run("click", {"#start-button"});
    ASSERT_TRUE(waitUntil([&] { return page_.text("#start-error-advice").find("pkexec") != std::string::npos; }))
        << page_.text("#start-error");
    advice = page_.text("#start-error-advice");
    for (const char* part : {"安装", "重新启动 Quillon"})
        EXPECT_NE(advice.find(part), std::string::npos) << part << " in " << advice;
    EXPECT_EQ(advice.find("QUILLON_ENGINE_PACKAGE"), std::string::npos) << advice;
}

// Imported lists and the key source chosen last outlive the program, also
// one that was killed, and their servers are probed again.
TEST_F(ShippedInterfaceE2E, ImportedListsAndTheKeySourceAreKeptAndProbedAgainAfterARestart) {
    auto live = ProbeServer::replying("quillon-probe-ok\n");
    start();
    page_.run("click", {"[data-page=servers]"});
    const json list = {{"route", {{"name", "route"}, {"title", "线路"}}}, {"servers", {node("a", live.port())}}};
    page_.run("set", {"#list-tag", "kept"});
    page_.run("set", {"#list-type", "3"});
    page_.run("set", {"#list-cipher", sealForVersion(list.dump(), "9.8.7")});
    page_.run("submit", {"#list-form"});
    ASSERT_TRUE(waitUntil([&] { return page_.texts("#route-lists .badge") == std::vector<std::string>{"可用"}; }));
    // Chosen after the import: the one the form shows next time.
    page_.run("set", {"#list-type", "2"});
    page_.run("dispatchEvent", {"#list-type", "change"});

    for (const char* end : {"quit", "kill"}) {
        SCOPED_TRACE(end);
        if (std::string(end) == "kill") {
            // Nothing of the killed run may answer the driver's commands.
            const int session = program_.pid();
            program_.crash();
            ASSERT_TRUE(waitUntil([&] { return ::kill(-session, 0) != 0; }));
        } else {
            program_.stopProgram();
        }
        program_.start();
        ASSERT_TRUE(waitUntil([&] { return page_.text("#state-title") == "服务未启动"; }, 30000)) << program_.output();
        page_.run("click", {"[data-page=servers]"});
        EXPECT_EQ(page_.element("#list-type")["value"], "2");
        EXPECT_EQ(page_.texts("#route-lists h2"), std::vector<std::string>{"线路"});
        EXPECT_TRUE(waitUntil([&] { return page_.texts("#route-lists .badge") == std::vector<std::string>{"可用"}; }))
            << ::testing::PrintToString(page_.texts("#route-lists .badge"));
    }

    // A new version no longer opens a list sealed with the old one's key: its
    // card says so and can be removed, and a removed list stays removed.
    program_.stopProgram();
    info_["CFBundleShortVersionString"] = "9.9.0";
    writeFile(program_.bundle() / "Info.json", info_.dump(2));
    program_.start();
    ASSERT_TRUE(waitUntil([&] { return page_.text("#state-title") == "服务未启动"; }, 30000)) << program_.output();
    page_.run("click", {"[data-page=servers]"});
    EXPECT_TRUE(waitUntil([&] {
        return page_.texts("#route-lists .empty") ==
               std::vector<std::string>{"这份已保存的列表无法再解密，请重新导入或移除。"};
    })) << ::testing::PrintToString(page_.texts("#route-lists .route"));
    page_.run("click", {"#route-lists .route-head button"});
    page_.run("click", {"#remove-confirm"});
    program_.stopProgram();
    program_.start();
    ASSERT_TRUE(waitUntil([&] { return page_.text("#state-title") == "服务未启动"; }, 30000)) << program_.output();
    page_.run("click", {"[data-page=servers]"});
    EXPECT_TRUE(page_.texts("#route-lists .route").empty());
    EXPECT_TRUE(page_.element("#routes-empty")["shown"]);
}

// Each row says how its server is reached and, when it is unavailable, why;
// the log says it too.
TEST_F(ShippedInterfaceE2E, TheServerTableShowsTheAddressAndWhyAServerIsUnavailable) {
    auto live = ProbeServer::replying("quillon-probe-ok\n");
    auto wrong = ProbeServer::replying("something else\n");
    auto silent = ProbeServer::silent();
    const int closed = ProbeServer::closedPort();
    auto plain = ProbeServer::replyingToAnything("quillon-probe-ok\n");
    json tls = node("tls", plain.port());  // a plain server on an https address
    tls["protocol"] = "https";
    start();
    page_.run("click", {"[data-page=servers]"});
    const json list = {{"route", {{"name", "route"}, {"title", "线路"}}},
                       {"servers",
                        {node("live", live.port()), node("busy", live.port(), "BLOCK"),
                         node("maintained", live.port(), "MAINTAIN"), node("wrong", wrong.port()),
                         node("silent", silent.port()), node("closed", closed), tls}}};
    page_.run("set", {"#list-tag", "reasons"});
    page_.run("set", {"#list-type", "3"});
    page_.run("set", {"#list-cipher", sealForVersion(list.dump(), "9.8.7")});
    page_.run("submit", {"#list-form"});
    using Texts = std::vector<std::string>;
    ASSERT_TRUE(waitUntil([&] {
        auto badges = page_.texts("#route-lists .badge");
        return badges.size() == 7 && std::count(badges.begin(), badges.end(), "检测中…") == 0;
    }, 20000)) << ::testing::PrintToString(page_.texts("#route-lists .badge"));

    auto at = [](const std::string& protocol, int port) { return protocol + "://127.0.0.1:" + std::to_string(port); };
    EXPECT_EQ(page_.texts("#route-lists td.mono"),
              (Texts{at("http", live.port()), at("http", live.port()), at("http", live.port()),
                     at("http", wrong.port()), at("http", silent.port()), at("http", closed),
                     at("https", plain.port())}));
    // Maintenance is the list's word; the others say what their server did.
    std::vector<std::string> reasons;
    for (const json& row : page_.run("read", {"#route-lists tr td:last-child"})) reasons.push_back(row["text"]);
    EXPECT_EQ(reasons, (Texts{"可用", "拥堵", "维护中", "不可用应答不对", "不可用应答超时", "不可用拒绝连接",
                              "不可用应答不对"}));
    for (const std::string& line :
         {"Server \"wrong\" (" + at("http", wrong.port()) + ") is unavailable: a wrong answer",
          "Server \"silent\" (" + at("http", silent.port()) + ") is unavailable: no answer within 5 s",
          "Server \"closed\" (" + at("http", closed) + ") is unavailable: connection refused",
          "Server \"tls\" (" + at("https", plain.port()) + ") is unavailable: a wrong answer"})
        EXPECT_TRUE(waitUntil([&] { return program_.logText().find(line) != std::string::npos; }))
            << line << "\n" << program_.logText();
}

// A long list is probed whole while the page redraws it: every server gets
// its request, and each row ends with what its own server did.
TEST_F(ShippedInterfaceE2E, EveryServerOfAThousandIsProbedAndItsRowSaysWhatItDid) {
    auto live = ProbeServer::replying("quillon-probe-ok\n");
    auto silent = ProbeServer::silent();
    start();
    page_.run("click", {"[data-page=servers]"});
    json servers = json::array();
    for (int i = 0; i < 1000; ++i) servers.push_back(node("s" + std::to_string(i), i % 2 ? silent.port() : live.port()));
    const json list = {{"route", {{"name", "route"}, {"title", "线路"}}}, {"servers", servers}};
    page_.run("set", {"#list-tag", "long"});
    page_.run("set", {"#list-type", "3"});
    page_.run("set", {"#list-cipher", sealForVersion(list.dump(), "9.8.7")});
    page_.run("submit", {"#list-form"});

    // Rows by address, status and reason: the answering half available, the
    // silent half timed out, none left waiting.
    const std::string liveAt = "http://127.0.0.1:" + std::to_string(live.port());
    const std::string silentAt = "http://127.0.0.1:" + std::to_string(silent.port());
    const json expected = {{liveAt + " | 可用 | ", 500}, {silentAt + " | 不可用 | 应答超时", 500}};
    json rows;
    EXPECT_TRUE(waitUntil([&] {
        rows = page_.run("tally", {"#route-lists tr:has(td)", "td.mono", ".badge", ".reason"});
        return rows == expected;
    }, 60000)) << rows.dump(1) << "\nrequests answered: " << live.requests();
    EXPECT_EQ(live.requests(), 500);
    EXPECT_EQ(page_.texts("#route-lists .summary"), std::vector<std::string>{"可用 500 / 共 1000"});
}

// What a screen reader and the keyboard need: named controls, the page that
// is current, announced state changes, and menu titles that Alt opens.
TEST_F(ShippedInterfaceE2E, ControlsAreNamedChangesAnnouncedAndTheMenuBarHasMnemonics) {
    start();
    EXPECT_EQ(page_.run("accessibleName", {"#login-switch"}), "登录时启动");
    EXPECT_EQ(page_.run("attribute", {"[data-page=overview]", "aria-current"}), "page");
    page_.run("click", {"[data-page=servers]"});
    EXPECT_EQ(page_.run("attribute", {"[data-page=servers]", "aria-current"}), "page");
    for (const char* other : {"overview", "config", "logs", "settings"})
        EXPECT_EQ(page_.run("attribute", {std::string("[data-page=") + other + "]", "aria-current"}), json()) << other;
    EXPECT_EQ(page_.run("liveRegion", {"#state-title"}), "polite");
    EXPECT_EQ(page_.run("liveRegion", {"#start-error-text"}), "assertive");
    EXPECT_EQ(page_.run("liveRegion", {"#toast"}), "polite");

    // Alt+E opens 编辑, whose last item selects all of the focused field.
    page_.run("set", {"#list-tag", "some text"});
    page_.run("focus", {"#list-tag"});
    ASSERT_EQ(page_.run("selection", {"#list-tag"}), json({9, 9}));
    ProgramHarness::xdotool({"key", "alt+e"});
    ASSERT_TRUE(waitUntil([&] { return openMenus().size() == 1; }));
    ProgramHarness::xdotool({"key", "Up"});
    ProgramHarness::xdotool({"key", "Return"});
    EXPECT_TRUE(waitUntil([&] { return page_.run("selection", {"#list-tag"}) == json({0, 9}); }));
    EXPECT_TRUE(openMenus().empty());
    // Scripts still know the titles without the mnemonics.
    EXPECT_EQ(page_.run("menuHas", {"编辑", "全选"}), true);
    EXPECT_EQ(page_.run("menuHas", {"QuillonTest", "帮助"}), true);
}

// Without a compositor, the part of the page that a closed menu uncovers is
// painted again at once, not when the pointer next moves.
TEST_F(ShippedInterfaceE2E, ThePageUnderAClosedMenuIsPaintedAgain) {
    start();
    // The pointer away from the window: a move over the page would repaint it.
    ProgramHarness::xdotool({"mousemove", "0", "0"});
    auto openAndCloseTheMenu = [&] {
        ProgramHarness::xdotool({"key", "F10"});
        if (!waitUntil([&] { return openMenus().size() == 1; })) return std::map<std::string, int>();
        auto menu = ProgramHarness::windowGeometry(openMenus().front());
        ProgramHarness::xdotool({"key", "Escape"});
        ProgramHarness::xdotool({"key", "Escape"});
        if (!waitUntil([&] { return openMenus().empty(); })) return std::map<std::string, int>();
        return menu;
    };
    auto menu = openAndCloseTheMenu();
    ASSERT_FALSE(menu.empty());
    // The application's menu opens over the page's top-left corner, where the
    // sidebar's left margin is one colour from top to bottom: a pixel that
    // the menu covers must match one that it never does. The menu bar beside
    // the menu's title shows the window's own colour.
    const int x = menu["X"] + 2;
    const auto pixel = [](int px, int py) { return ProgramHarness::screenPixels(px, py, 1, 1).front(); };
    const auto covered = [&] { return pixel(x, menu["Y"] + 2); };
    const auto uncovered = [&] { return pixel(x, menu["Y"] + menu["HEIGHT"] + 120); };
    const auto window = [&] { return pixel(menu["X"] + menu["WIDTH"] + 200, menu["Y"] - 6); };

    // A page of its own, painted whole, and the menu over it again.
    page_.run("click", {"[data-page=logs]"});
    page_.run("click", {"[data-page=overview]"});
    ASSERT_TRUE(waitUntil([&] { return covered() == uncovered() && uncovered() != window(); }))
        << std::hex << covered() << " " << uncovered() << " " << window();
    ASSERT_FALSE(openAndCloseTheMenu().empty());
    EXPECT_TRUE(waitUntil([&] { return covered() == uncovered(); }, 3000))
        << std::hex << covered() << " " << uncovered() << " " << window();
}

// A confirmation in the toast leaves the note beside the button readable,
// whatever the window's height.
TEST_F(ShippedInterfaceE2E, TheToastLeavesTheSavedNoteReadable) {
    start();
    saveConfiguration("");
    const std::string window = ProgramHarness::windowsNamed("Quillon").front();
    for (int height : {560, 610, 660}) {
        SCOPED_TRACE(height);
        const json before = page_.run("rect", {"body"});
        ProgramHarness::xdotool({"windowsize", window, "960", std::to_string(height)});
        ASSERT_TRUE(waitUntil([&] { return page_.run("rect", {"body"}) != before; })) << before;
        page_.run("click", {"[data-page=config]"});
        page_.run("submit", {"#config-form"});
        ASSERT_EQ(page_.text("#config-saved").rfind("已保存", 0), 0u) << page_.text("#config-saved");
        const json toast = page_.run("rect", {"#toast"}), note = page_.run("rect", {"#config-saved"});
        EXPECT_TRUE(toast["right"] <= note["left"] || note["right"] <= toast["left"] || toast["bottom"] <= note["top"] ||
                    note["bottom"] <= toast["top"])
            << toast << " " << note;
    }
}
