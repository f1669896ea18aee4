/*
 * Runs the real program with a page that drives the proxy, reads the log folder, and reports the
 * version, the launch-at-login state and the server list back to the harness's report server.
 * Before the start, the test puts a recording helper tool and a fixture engine in place. It seals
 * a server list and local data for version 9.8.7 into the page's query and starts three probe
 * servers whose replies decide the statuses. It then checks the helper's recorded arguments, the
 * PAC text served at the URL the helper got, the log bytes, the probe outcomes, and that a killed
 * engine is reported once.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include <glib.h>

#include "ProbeServer.h"
#include "ProgramHarness.h"
#include "SealedText.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The body of a plain GET of http://127.0.0.1:PORT/PATH. A plain socket: a
// client of the HTTP library would look for proxy settings on the private
// session bus, and end this process when that bus goes.
std::string fetchBody(const std::string& url) {
    const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
    const int port = std::stoi(rest);
    const std::string path = rest.substr(rest.find('/'));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// No characters are allowed through, so the PAC text's quotes, spaces and semicolon and the tag's
// quotes each arrive as a single query value.
std::string queryValue(const std::string& text) {
    char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

json node(const std::string& name, const std::string& protocol, int port, const std::string& status) {
    return {{"name", name},     {"title", "T-" + name}, {"protocol", protocol},
            {"host", "127.0.0.1"}, {"port", port},        {"status", status}};
}

// Each char becomes an int, for comparison with the JSON arrays of log bytes; it is used for ASCII
// text, while the binary log is compared with literal values.
std::vector<int> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(DispatchE2E, ThePageDrivesTheProxyLogsAndServerLists) {
    ProgramHarness program(json::object());
    const fs::path root = program.bundle().parent_path();
    const fs::path appDir = root / "home/.local/share/QuillonTest";
    const fs::path helper = root / "libexec/QuillonTest/proxy_conf_helper";
    const fs::path logs = root / "home/.local/state/app.quillon.Test/logs";

    // The helper tool and the engine are in place, so nothing is installed.
    json info = json::parse(readFile(program.bundle() / "Info.json"));
    // The support directory now points into the test's root, where the recording helper is copied
    // next.
    info["QuillonSystemSupportDirectory"] = (root / "libexec").string();
    writeFile(program.bundle() / "Info.json", info.dump(2));
    fs::create_directories(helper.parent_path());
    fs::copy_file(fixture("proxy/record_arguments"), helper);
    fs::create_directories(appDir / "tunnelcli");
    fs::copy_file(fixture("engine/tunnelcli"), appDir / "tunnelcli/tunnelcli");
    writeFile(logs / "earlier.log", "an earlier line\n");
    // A nested path holding a NUL and a high byte: it is expected back under "archive/older.log"
    // as 0, 1, 254.
    writeFile(logs / "archive/older.log", std::string("\0\x01\xfe", 3));

    auto live = ProbeServer::replying("quillon-probe-ok\n");
    auto other = ProbeServer::replying("another body\n");
    auto silent = ProbeServer::silent();
    // Five servers: live answers with the probe text, other with a different body, silent not at
    // all and starts as BLOCK, kept starts as MAINTAIN, and ftp uses another protocol. Only the
    // first four come back in the adGlobal reports, and only live ends up OK.
    const json list = {{"route", {{"name", "route"}, {"title", "Route"}}},
                       {"servers",
                        {node("live", "http", live.port(), "OK"), node("other", "http", other.port(), "OK"),
                         node("silent", "http", silent.port(), "BLOCK"), node("kept", "http", live.port(), "MAINTAIN"),
                         node("ftp", "ftp", live.port(), "OK")}}};
    const std::string pac = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1087\"; }\n";
    const std::string tag = "list 'one'";
    // The query carries the report server's port, the PAC text, the tag, and both sealed payloads
    // for 9.8.7, the same version the page reports later.
    const std::string page = "public/dispatch.html?port=" + std::to_string(program.reports().port()) +
                             "&pac=" + queryValue(pac) + "&tag=" + queryValue(tag) +
                             "&list=" + sealForVersion(list.dump(), "9.8.7") +
                             "&local=" + sealForVersion("{\"local\": [1, 2]}", "9.8.7");
    writeFile(program.bundle() / "Resources/public/config.json",
              json{{"main", page}, {"plugins", {{"Quill", "QuillDispatch"}}}}.dump());
    program.start();

    // The proxy starts once, with the helper in the automatic mode serving the PAC text.
    ASSERT_TRUE(program.reports().waitFor("start")) << program.output();
    EXPECT_EQ(program.reports().values("start").front(), (json{{"started", true}, {"error", ""}}));
    ASSERT_TRUE(program.reports().waitFor("start2"));
    EXPECT_EQ(program.reports().values("start2").front(),
              (json{{"started", false}, {"error", "服务已经启动"}, {"running", true}}));
    std::vector<std::string> call;
    // The .calls file holds one argument per line and "--" after each call; each pass drops the
    // line and its newline, and only the first call is read.
    for (std::string line, text = readFile(helper.string() + ".calls"); !text.empty(); text.erase(0, line.size() + 1)) {
        line = text.substr(0, text.find('\n'));
        if (line == "--") break;
        call.push_back(line);
    }
    ASSERT_EQ(call.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(call.begin(), call.begin() + 3),
              (std::vector<std::string>{"--mode", "auto", "--pac-url"}));
    const std::string pacURL = call[3];
    EXPECT_TRUE(pacURL.starts_with("http://127.0.0.1:") && pacURL.ends_with("/proxy.pac")) << pacURL;
    // The helper got a URL of the program's own PAC server, and it must serve exactly the text
    // passed in the query.
    EXPECT_EQ(fetchBody(pacURL), pac);
    EXPECT_EQ(readFile(appDir / "tunnelcli.conf"), "engine configuration");

    // The log files' bytes, by their paths below the log folder.
    ASSERT_TRUE(program.reports().waitFor("logs"));
    const json files = program.reports().values("logs").front();
    ASSERT_TRUE(files.is_object()) << files.dump();
    EXPECT_EQ(files["earlier.log"], json(bytesOf("an earlier line\n")));
    EXPECT_EQ(files["archive/older.log"], json(std::vector<int>{0, 1, 254}));
    ASSERT_TRUE(program.reports().waitFor("version"));
    EXPECT_EQ(program.reports().values("version").front(), "9.8.7");
    ASSERT_TRUE(program.reports().waitFor("launch"));
    EXPECT_EQ(program.reports().values("launch").front(), (json{{"before", false}, {"after", true}}));
    EXPECT_TRUE(fs::exists(root / "home/.config/autostart/app.quillon.Test.LaunchHelper.desktop"));

    // The server list: announcement, the maintenance report, then the probes.
    ASSERT_TRUE(program.reports().waitFor("announce"));
    const json announced = program.reports().values("announce").front();
    EXPECT_EQ(announced["tag"], tag);
    EXPECT_EQ(announced["config"]["servers"].size(), 5u);
    EXPECT_EQ(announced["config"]["servers"][0],
              (json{{"name", "live"}, {"title", "127.0.0.1"}, {"protocol", "http"}, {"port", live.port()},
                    {"status", "OK"}}));
    // Waits up to 20 s for four adGlobal reports, one per probed server.
    ASSERT_TRUE(program.reports().waitFor("adGlobal", 4, 20000));
    std::map<std::string, std::string> statuses;
    for (const json& value : program.reports().values("adGlobal")) {
        EXPECT_EQ(value["tag"], tag);
        statuses[value["report"]["name"]] = value["report"]["status"];
    }
    EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                            {"live", "OK"}, {"other", "MAINTAIN"}, {"silent", "MAINTAIN"}, {"kept", "MAINTAIN"}}));
    ASSERT_TRUE(program.reports().waitFor("adLocal"));
    EXPECT_EQ(program.reports().values("adLocal").front(), (json{{"local", {1, 2}}}));

    // The engine (its gate's child) is killed: the page hears it exactly once.
    const int engine = ProgramHarness::engineOf(appDir);
    ASSERT_NE(engine, 0) << "no engine below the recorded gate";
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(program.reports().waitFor("stopped", 1, 20000)) << program.output();
    // A second "stopped" report within the next 1.5 s would break the count of one checked below.
    g_usleep(1500 * 1000);
    EXPECT_EQ(program.reports().values("stopped").size(), 1u);
}
