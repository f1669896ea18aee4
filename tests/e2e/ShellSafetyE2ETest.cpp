#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "ProgramHarness.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
json configFor(const std::string& main, json window = json::object()) {
    return {{"main", main}, {"plugins", {{"Probe", "App"}}}, {"window", window}};
}

std::string page(int port, const std::string& name, const std::string& query = {}) {
    return "public/" + name + "?port=" + std::to_string(port) + query;
}

std::string http(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

std::string fileURL(const fs::path& path) { return "file://" + path.string(); }

std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == ':') out += static_cast<char>(c);
        else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A page of the test's server that runs a script with the test pages' report().
ReportServer::Page probePage(const std::string& script) {
    return {"text/html",
            "<!doctype html><html><head><script src=\"/probe.js\"></script></head><body><script>" + script +
                "</script></body></html>",
            {}};
}

const json kInstalled = {{"Tessiro", "object"}, {"Window", "object"}, {"Menu", "object"},
                         {"Probe", "object"},   {"Missing", "undefined"}};

// A page that reports without the shell's help: what it saw of the
// notification permission and of the shell's objects.
std::string reportingPage(int port, const std::string& name) {
    return "<!doctype html><html><head><script src=\"" + http(port, "/probe.js") +
           "\"></script></head><body><script>var seen = globals(); seen.permission = Notification.permission;"
           "report('" + name + "', seen);</script></body></html>";
}
}  // namespace

TEST(ShellSafetyE2E, DownloadsOfAnyFrameAreRefusedAndNoUserFileIsTouched) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    const std::string text = "<!doctype html><body><script>"
                             "var a = document.createElement('a'); a.href = '/a/victim.txt'; a.download = 'victim.txt';"
                             "document.body.appendChild(a); a.click();"
                             "['/b/victim.txt', '/c/victim.txt'].forEach(function (path) {"
                             "  var f = document.createElement('iframe'); f.src = path; document.body.appendChild(f); });"
                             "</script></body>";
    server.serve("/downloads.html", {"text/html", text, {}});
    server.serve("/a/victim.txt", {"text/plain", "written by the page\n", {}});
    server.serve("/b/victim.txt",
                 {"text/plain", "written by the page\n", {{"Content-Disposition", "attachment; filename=\"victim.txt\""}}});
    server.serve("/c/victim.txt", {"application/octet-stream", std::string(64, '\x01'), {}});
    // The user's own file of that name, in the home folder (the download
    // folder when none is set) and in the usual download folder.
    writeFile(program.home() / "victim.txt", "the user's file\n");
    writeFile(program.home() / "Downloads/victim.txt", "the user's file\n");
    std::set<std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(program.home())) before.insert(entry.path().string());
    writeFile(program.bundle() / "Resources/public/config.json", configFor(page(server.port(), "download.html")).dump());
    program.start();

    // The link's download may be cancelled before its request goes out; its
    // refusal in the log shows that it was tried.
    ASSERT_TRUE(waitUntil([&] {
        return (server.requests("/a/victim.txt") ||
                program.logText().find("Download refused: " + http(server.port(), "/a/victim.txt")) != std::string::npos) &&
               server.requests("/b/victim.txt") && server.requests("/c/victim.txt");
    }, 30000)) << server.all() << program.logText() << program.output();
    ASSERT_TRUE(server.waitFor("stayed")) << program.output();
    EXPECT_EQ(server.values("stayed").front(), "download.html");
    EXPECT_EQ(readFile(program.home() / "victim.txt"), "the user's file\n");
    EXPECT_EQ(readFile(program.home() / "Downloads/victim.txt"), "the user's file\n");
    // Nothing new outside the program's own folders.
    for (const auto& entry : fs::recursive_directory_iterator(program.home())) {
        const std::string path = entry.path().string();
        const std::string relative = fs::relative(entry.path(), program.home()).string();
        if (relative.starts_with(".local") || relative.starts_with(".config") || relative.starts_with(".cache")) continue;
        EXPECT_TRUE(before.count(path)) << "written: " << path;
    }
    EXPECT_NE(program.logText().find("Download refused: " + http(server.port(), "/b/victim.txt")), std::string::npos)
        << program.logText();
}

TEST(ShellSafetyE2E, PageEventsNeverReachAForeignPageInTheMainFrame) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/foreign.html",
                 probePage("var seen = [];"
                           "document.addEventListener('Tessiro.load.complete', function () { seen.push('Tessiro.load.complete'); });"
                           "window.addEventListener('resize', function (e) { if (e.data) seen.push('resize'); });"
                           "window.addEventListener('load', function () {"
                           "  report('foreign-ready', true);"
                           "  setTimeout(function () { report('foreign-events', seen); }, 4000); });"));
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "go.html", "&to=" + escaped(http(server.port(), "/foreign.html"))),
                        {{"title", "E2E Events"}, {"width", 500}, {"height", 400}})
                  .dump());
    program.start();
    ASSERT_TRUE(server.waitFor("foreign-ready")) << server.all() << program.output();
    // The interface had Tessiro.Window watch the window: a resize now is a page event.
    const auto windows = ProgramHarness::windowsNamed("E2E Events");
    ASSERT_EQ(windows.size(), 1u);
    ProgramHarness::xdotool({"windowsize", windows[0], "620", "460"});
    ASSERT_TRUE(server.waitFor("foreign-events")) << program.output();
    EXPECT_EQ(server.values("foreign-events").front(), json::array());
}

TEST(ShellSafetyE2E, FilePagesOutsideTheInterfaceNeverLoadInAShellWindow) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    const fs::path outside = program.root() / "outside/page.html";
    writeFile(outside, reportingPage(server.port(), "outside"));
    struct Case {
        std::string query;
        std::string refused;
    };
    const std::string publicFolder = fileURL(program.bundle() / "Resources/public/");
    const Case cases[] = {
        // The main frame sent to a file elsewhere: it would have had the
        // notification permission of the interface's file origin.
        {"&to=" + escaped(fileURL(outside)), fileURL(outside)},
        // A frame of the interface, by a path that climbs out of it.
        {"&frame=" + escaped("../../outside/page.html"), ""},
        // A folder of the interface would show the listing of its files.
        {"&frame=" + escaped("./"), publicFolder},
    };
    fs::create_directory_symlink(program.root() / "outside", program.bundle() / "outside");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        writeFile(program.bundle() / "Resources/public/config.json", configFor(page(server.port(), "go.html", c.query)).dump());
        const std::size_t stayed = server.values("stayed").size();
        program.start();
        ASSERT_TRUE(server.waitFor("stayed", stayed + 1)) << server.all() << program.output();
        EXPECT_EQ(server.values("stayed").back(), "go.html");
        if (!c.refused.empty())
            EXPECT_NE(program.logText().find("Navigation to a file outside the interface refused: " + c.refused),
                      std::string::npos)
                << program.logText();
        program.stopProgram();
    }
    EXPECT_TRUE(server.values("outside").empty()) << server.all();
}

TEST(ShellSafetyE2E, AForeignPopupCannotNavigateTheWindowThatOpenedIt) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/popup.html",
                 probePage("report('popup-opener', window.opener === null ? 'none' : 'present');"
                           "try { opener.location = '/hijacked.html'; } catch (e) { report('popup-error', e.name); }"));
    server.serve("/hijacked.html", probePage("report('hijacked', true);"));
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "popup.html", "&open=" + escaped(http(server.port(), "/popup.html")))).dump());
    program.start();
    ASSERT_TRUE(server.waitFor("popup-opener")) << server.all() << program.output();
    EXPECT_EQ(server.values("popup-opener").front(), "none");
    ASSERT_TRUE(server.waitFor("stayed")) << program.output();
    EXPECT_EQ(server.values("stayed").front(), "popup.html");
    EXPECT_TRUE(server.values("hijacked").empty());
}

// A page of another origin framed inside a window the interface opened
// cannot reach the interface's window through its top's opener.
TEST(ShellSafetyE2E, AForeignFrameInAnInterfacePopupCannotNavigateTheMainWindow) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/framed.html",
                 probePage("report('frame-opener', top.opener ? 'present' : 'none');"
                           "try { top.opener.location = '/hijacked.html'; } catch (e) { report('frame-error', e.name); }"));
    server.serve("/hijacked.html", probePage("report('hijacked', true);"));
    const std::string popup = "framing.html?port=" + std::to_string(server.port()) + "&frame=" +
                              escaped(http(server.port(), "/framed.html"));
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "popup.html", "&open=" + escaped(popup))).dump());
    program.start();
    ASSERT_TRUE(server.waitFor("frame-opener")) << server.all() << program.output();
    EXPECT_EQ(server.values("frame-opener").front(), "present");
    ASSERT_TRUE(server.waitFor("stayed")) << program.output();
    EXPECT_EQ(server.values("stayed").front(), "popup.html");
    EXPECT_TRUE(server.values("hijacked").empty()) << server.all();
}

TEST(ShellSafetyE2E, AnAbsoluteFileStartPageElsewhereIsTrustedWithItsOwnFolder) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    const fs::path folder = program.root() / "interface";
    fs::create_directories(folder);
    fs::copy_file(fixture("e2e/public/probe.js"), folder / "probe.js");
    fs::copy_file(fixture("e2e/public/same.html"), folder / "same.html");
    writeFile(folder / "start.html",
              "<!doctype html><html><head><script src=\"probe.js\"></script></head><body>"
              "<iframe src=\"same.html?port=" + std::to_string(server.port()) + "\"></iframe><script>"
              "var seen = globals(); seen.permission = Notification.permission; report('start', seen);"
              "</script></body></html>");
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(fileURL(folder / "start.html") + "?port=" + std::to_string(server.port())).dump());
    program.start();
    ASSERT_TRUE(server.waitFor("start")) << server.all() << program.output();
    json expected = kInstalled;
    expected["permission"] = "granted";
    EXPECT_EQ(server.values("start").front(), expected);
    ASSERT_TRUE(server.waitFor("same"));
    EXPECT_EQ(server.values("same").front(), kInstalled);
}

TEST(ShellSafetyE2E, AnEmptyStartPageShowsNoListingOfTheResources) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("").dump());
    program.start();
    const std::string refused =
        "Navigation to a file outside the interface refused: " + fileURL(program.bundle() / "Resources/");
    EXPECT_TRUE(waitUntil([&] { return program.logText().find(refused) != std::string::npos; }, 20000))
        << program.logText() << program.output();
}

TEST(ShellSafetyE2E, InterfaceFramesScriptEachOtherAndReadSiblingFilesAndHttp) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/plain.txt", {"text/plain", "no cross-origin headers", {}});
    writeFile(program.bundle() / "Resources/public/config.json", configFor(page(server.port(), "siblings.html")).dump());
    program.start();
    ASSERT_TRUE(server.waitFor("siblings")) << server.all() << program.output();
    EXPECT_EQ(server.values("siblings").front(),
              json({{"frame", "function"}, {"parent", "Siblings"}, {"file", true}, {"http", "no cross-origin headers"}}));
}

TEST(ShellSafetyE2E, CookiesOutliveTheProgramInAFileOfTheUserAlone) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/cookie.html",
                 probePage("var before = document.cookie; document.cookie = 'kept=yes; max-age=86400';"
                           "report('cookie', {before: before, after: document.cookie});"));
    writeFile(program.bundle() / "Resources/public/config.json", configFor(http(server.port(), "/cookie.html")).dump());
    program.start();
    ASSERT_TRUE(server.waitFor("cookie")) << server.all() << program.output();
    EXPECT_EQ(server.values("cookie").front(), json({{"before", ""}, {"after", "kept=yes"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    program.stopProgram();
    program.start();
    ASSERT_TRUE(server.waitFor("cookie", 2)) << server.all() << program.output();
    EXPECT_EQ(server.values("cookie")[1]["before"], "kept=yes");
    const fs::path file = program.home() / ".local/share" /
                          TestBundle::defaultInfo()["CFBundleName"].get<std::string>() / "Cookies.sqlite";
    struct stat info{};
    ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

namespace {
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};
Box boxOf(const std::string& window) {
    std::map<std::string, int> shell;
    std::istringstream lines(ProgramHarness::xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) shell[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return {shell["X"], shell["Y"], shell["WIDTH"], shell["HEIGHT"]};
}

// Drags with the pointer from one point to another, in small steps, as a user would.
void dragPointer(int fromX, int fromY, int toX, int toY) {
    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    ProgramHarness::xdotool({"mousemove", std::to_string(fromX), std::to_string(fromY)});
    pause(200);
    ProgramHarness::xdotool({"mousedown", "1"});
    pause(200);
    for (int step = 1; step <= 20; ++step) {
        ProgramHarness::xdotool({"mousemove", std::to_string(fromX + (toX - fromX) * step / 20),
                                 std::to_string(fromY + (toY - fromY) * step / 20)});
        pause(50);
    }
    for (int wiggle = 0; wiggle < 6; ++wiggle) {
        ProgramHarness::xdotool({"mousemove", std::to_string(toX + wiggle % 2), std::to_string(toY)});
        pause(100);
    }
    ProgramHarness::xdotool({"mouseup", "1"});
}
}  // namespace

TEST(ShellSafetyE2E, DropsReachThePageButNeverNavigate) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    // A page of the interface that a drop would load in place of the interface.
    const fs::path dropped = program.bundle() / "Resources/public/dropped.html";
    writeFile(dropped, "<!doctype html><body><script>new Image().src = '" +
                           http(server.port(), "/report?name=dropped-page&value=true") + "';</script></body>");
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "drop.html"),
                        {{"title", "E2E Drop"}, {"width", 600}, {"height", 400}, {"position", "center"}})
                  .dump());
    program.start();
    ASSERT_TRUE(server.waitFor("tick")) << program.output();
    Child source({fixture("e2e/drag_source.py").string(), dropped.string()}, program.root() / "drag.out");
    ASSERT_TRUE(waitUntil([&] { return readFile(program.root() / "drag.out").find("ready") != std::string::npos; }))
        << readFile(program.root() / "drag.out");
    const auto targets = ProgramHarness::windowsNamed("E2E Drop");
    std::vector<std::string> sources;
    waitUntil([&] { return (sources = ProgramHarness::windowsNamed("E2E Drag Source")).size() == 1; });
    ASSERT_EQ(targets.size(), 1u);
    ASSERT_EQ(sources.size(), 1u) << readFile(program.root() / "drag.out");
    const Box target = boxOf(targets[0]);
    const Box from = boxOf(sources[0]);
    const int fromX = from.x + from.width / 2, fromY = from.y + from.height / 2;
    const int y = target.y + target.height / 2;

    // Onto the half of the page that takes drops: the page's handler and
    // Tessiro's dropped files have the file.
    dragPointer(fromX, fromY, target.x + target.width / 4, y);
    ASSERT_TRUE(server.waitFor("dropped", 1, 10000)) << server.all() << program.output();
    EXPECT_EQ(server.values("dropped").front(), json::array({dropped.string()}));

    // Onto the rest, which handles no drag: nothing happens.
    dragPointer(fromX, fromY, target.x + target.width * 3 / 4, y);
    const std::size_t ticks = server.values("tick").size();
    ASSERT_TRUE(server.waitFor("tick", ticks + 6)) << "the page is gone: " << server.all();
    EXPECT_TRUE(server.values("dropped-page").empty());
    EXPECT_TRUE(server.values("dropped-outside").empty());
    EXPECT_EQ(server.values("dropped").size(), 1u);
}
