// The web interface as shipped in resources/public, in the real program, driven
// the way a user goes through it: clicks and typing in the page, with the
// helper tool and the engine of the tests behind it.
#include <gtest/gtest.h>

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

    json run(const std::string& op, json args = json::array()) {
        const int id = ++last_;
        program_.reports().post({{"id", id}, {"op", op}, {"args", std::move(args)}});
        const std::string name = "r" + std::to_string(id);
        if (!program_.reports().waitFor(name, 1, 20000)) {
            ADD_FAILURE() << "the page did not run " << op << "\n" << program_.output();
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
    bool waitForText(const std::string& selector, const std::string& expected, int timeoutMs = 15000) {
        return waitUntil([&] { return text(selector) == expected; }, timeoutMs);
    }

private:
    ProgramHarness& program_;
    int last_ = 0;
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

int processRunning(const fs::path& program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = readFile(entry.path() / "cmdline");
        if (cmdline.find(program.string() + '\0') != std::string::npos) return std::stoi(name);
    }
    return 0;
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

    // The configuration form, as a user fills it in.
    void saveConfiguration(const std::string& pac) {
        page_.run("click", {"[data-page=config]"});
        page_.run("set", {"#config-port", "1087"});
        page_.run("set", {"#config-text", "engine configuration"});
        page_.run("set", {"#pac-text", pac});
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
    const int engine = processRunning(engineFolder_ / "tunnelcli");
    ASSERT_GT(engine, 0);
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
