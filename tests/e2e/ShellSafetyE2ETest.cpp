#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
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
        if (!c.refused.empty()) {
            EXPECT_NE(program.logText().find("Navigation to a file outside the interface refused: " + c.refused),
                      std::string::npos)
                << program.logText();
        }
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

// What a drag's source has said so far: the drag has begun, a destination
// has taken it, it has ended.
struct DragSource {
    std::function<bool()> began, taken, ended;
    std::function<std::string()> said;  // for failure messages
};

// Drags with the pointer from one point to another, in small steps, as a
// user would, following what the source reports: the drag has begun before it
// goes on, a destination has taken it before it is dropped, and it has ended
// before this returns.
void dragPointer(const DragSource& source, int fromX, int fromY, int toX, int toY) {
    auto moveTo = [](int x, int y) {
        ProgramHarness::xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pace of a hand, not a wait
    };
    moveTo(fromX, fromY);
    ProgramHarness::xdotool({"mousedown", "1"});
    // Farther than a page's link needs to be dragged before it goes.
    for (int step = 1; !source.began() && step <= 100; ++step) moveTo(fromX + step % 2 * 40, fromY + step % 2 * 40);
    ASSERT_TRUE(source.began()) << source.said();
    for (int step = 1; step <= 20; ++step)
        moveTo(fromX + (toX - fromX) * step / 20, fromY + (toY - fromY) * step / 20);
    for (int wiggle = 0; !source.taken() && wiggle < 200; ++wiggle) moveTo(toX + wiggle % 2, toY);
    ASSERT_TRUE(source.taken()) << source.said();
    ProgramHarness::xdotool({"mouseup", "1"});
    ASSERT_TRUE(waitUntil([&] { return source.ended(); })) << source.said();
}

// Drags what the address names (a file's path, or an address) from a drag
// source of the test onto a point of the screen, and drops it there once a
// destination has taken the drag, or, when `refusalWillDo`, has answered at
// all (a destination that takes none of it refuses the drag).
void dropOnto(const ProgramHarness& program, const std::string& address, int toX, int toY, bool refusalWillDo = false) {
    const fs::path out = program.root() / "drag.out";
    fs::remove(out);
    Child source({fixture("e2e/drag_source.py").string(), address}, out);
    ASSERT_TRUE(waitUntil([&] { return readFile(out).find("ready") != std::string::npos; })) << readFile(out);
    std::vector<std::string> sources;
    ASSERT_TRUE(waitUntil([&] { return (sources = ProgramHarness::windowsNamed("E2E Drag Source")).size() == 1; }));
    const Box from = boxOf(sources[0]);
    // The source (drag_source.py) says what happened on its output.
    auto said = [out](const char* word) { return [out, word] { return readFile(out).find(word) != std::string::npos; }; };
    auto answered = [out, refusalWillDo] {
        const std::string text = readFile(out);
        return text.find("accepted") != std::string::npos || (refusalWillDo && text.find("refused") != std::string::npos);
    };
    dragPointer({said("begin"), answered, said("end"), [out] { return readFile(out); }}, from.x + from.width / 2,
                from.y + from.height / 2, toX, toY);
}

// Starts the program on an interface page in a window of 600 by 400 in the
// middle of the screen, with the title; the window's box once it shows.
Box startInTheMiddle(ProgramHarness& program, const std::string& start, const std::string& title) {
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(start, {{"title", title}, {"width", 600}, {"height", 400}, {"position", "center"}}).dump());
    program.start();
    std::vector<std::string> windows;
    EXPECT_TRUE(waitUntil([&] { return (windows = ProgramHarness::windowsNamed(title)).size() == 1; }, 20000))
        << program.output();
    return windows.empty() ? Box() : boxOf(windows[0]);
}
}  // namespace

TEST(ShellSafetyE2E, DropsReachThePageButNeverNavigate) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    // A page of the interface that a drop would load in place of the interface.
    const fs::path dropped = program.bundle() / "Resources/public/dropped.html";
    writeFile(dropped, "<!doctype html><body><script>new Image().src = '" +
                           http(server.port(), "/report?name=dropped-page&value=true") + "';</script></body>");
    const Box target = startInTheMiddle(program, page(server.port(), "drop.html"), "E2E Drop");
    ASSERT_TRUE(server.waitFor("tick")) << program.output();
    const int y = target.y + target.height / 2;

    // Onto the half of the page that takes drops: the page's handler and
    // Tessiro's dropped files have the file.
    dropOnto(program, dropped.string(), target.x + target.width / 4, y);
    ASSERT_TRUE(server.waitFor("dropped", 1, 10000)) << server.all() << program.output();
    EXPECT_EQ(server.values("dropped").front(), json::array({dropped.string()}));

    // Onto the rest, which handles no drag: nothing happens.
    dropOnto(program, dropped.string(), target.x + target.width * 3 / 4, y);
    const std::size_t ticks = server.values("tick").size();
    ASSERT_TRUE(server.waitFor("tick", ticks + 6)) << "the page is gone: " << server.all();
    EXPECT_TRUE(server.values("dropped-page").empty());
    EXPECT_TRUE(server.values("dropped-outside").empty());
    EXPECT_EQ(server.values("dropped").size(), 1u);
}

namespace {
// How many lines of the program's log hold the text.
std::size_t logged(const ProgramHarness& program, const std::string& text) {
    const std::string log = program.logText();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// A file of the interface that does not exist, whose name is markup: an error
// page that showed the name would run its script, which reports "owned" with
// what it saw of Tessiro.
fs::path markupFile(const ProgramHarness& program, int port) {
    return program.bundle() / "Resources/public" /
           ("<img src=x onerror=\"s=String.fromCharCode(47);new Image().src='http:'+s+s+'127.0.0.1:" +
            std::to_string(port) + "'+s+'report?name=owned'+String.fromCharCode(38)+'value='+typeof Tessiro\">.html");
}

// The addresses that the test's URL handler was started with.
std::vector<std::string> openedAddresses(const ProgramHarness& program) {
    std::vector<std::string> lines;
    std::istringstream text(readFile(program.openedLog()));
    for (std::string line; std::getline(text, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

bool wasOpened(const ProgramHarness& program, const std::string& address) {
    const auto opened = openedAddresses(program);
    return std::find(opened.begin(), opened.end(), address) != opened.end();
}
}  // namespace

// A page of another origin framed in the interface asks for a window on a
// missing interface file whose name is markup; the web process then dies.
// Reloading that window would show the engine's error page with the name as
// markup, in a frame that claims the file's address.
TEST(ShellSafetyE2E, AForeignFrameGetsNoWindowAndNoErrorPageIsTrustedAfterTheWebProcessDies) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    const std::string missing = "file://" + escaped(markupFile(program, server.port()).string());
    server.serve("/asks.html", probePage("report('asked', !!window.open('" + missing + "'));"));
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "framing.html", "&frame=" + escaped(http(server.port(), "/asks.html")))).dump());
    program.start();
    ASSERT_TRUE(server.waitFor("asked")) << server.all() << program.output();
    const auto pages = program.webProcesses();
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(kill(pages.front(), SIGKILL), 0);
    // The main window has its start page back, and the frame asks again.
    ASSERT_TRUE(server.waitFor("asked", 2, 20000)) << server.all() << program.output();
    EXPECT_EQ(server.values("asked"), (std::vector<json>{false, false}));
    EXPECT_EQ(logged(program, "New window refused: file://"), 2u) << program.logText();
    EXPECT_FALSE(server.waitFor("owned", 1, 3000)) << server.all();
}

// The interface itself opens a window on the missing markup file, so the
// window keeps it as its start page; then the web process dies. Neither load
// shows the engine's error page, whose script would run with the file's
// address and so, by that address, be trusted.
TEST(ShellSafetyE2E, AFailedLoadShowsNothingAlsoWhenTheInterfaceChoseTheAddress) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    const std::string missing = "file://" + escaped(markupFile(program, server.port()).string());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "opens.html", "&open=" + escaped(missing))).dump());
    program.start();
    const auto failedOrOwned = [&](std::size_t failures) {
        return waitUntil([&] { return logged(program, "Loading file://") >= failures || !server.values("owned").empty(); },
                         20000);
    };
    ASSERT_TRUE(server.waitFor("asked")) << server.all() << program.output();
    ASSERT_TRUE(failedOrOwned(1)) << server.all() << program.logText();
    EXPECT_TRUE(server.values("owned").empty()) << server.all();
    const auto pages = program.webProcesses();
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(kill(pages.front(), SIGKILL), 0);
    // The window reloads the file, and the main window's page opens another on it.
    ASSERT_TRUE(server.waitFor("asked", 2, 20000)) << server.all() << program.output();
    ASSERT_TRUE(failedOrOwned(3)) << server.all() << program.logText();
    EXPECT_TRUE(server.values("owned").empty()) << server.all();
}

// Drops of links, and of a link to the markup file, onto elements that take
// no drop and into a frame that runs no script: none navigates. A text field
// keeps its editing drop.
TEST(ShellSafetyE2E, NoDropNavigatesWhateverElementOrFrameItFallsOn) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/hijack.html", probePage("report('hijacked', true);"));
    const std::string hijack = http(server.port(), "/hijack.html");
    const std::string missing = "file://" + escaped(markupFile(program, server.port()).string());
    const Box target = startInTheMiddle(program, page(server.port(), "drop-targets.html"), "E2E Drop Targets");
    ASSERT_TRUE(server.waitFor("tick")) << program.output();
    // The page's four quarters: checkbox, read-only field, script-less frame, text field.
    auto dropAt = [&](const std::string& address, double x, double y) {
        dropOnto(program, address, target.x + static_cast<int>(target.width * x), target.y + static_cast<int>(target.height * y),
                 true);
    };
    // A link is refused at the drop; a file reaches the engine, whose
    // navigation to it is refused.
    struct Case {
        std::string address;
        double x, y;
        std::string refused;
    };
    const std::string link = "Dropped address refused: " + hijack, file = "Navigation by a drop refused: ";
    const Case refused[] = {
        {hijack, 0.25, 0.35, link}, {hijack, 0.75, 0.35, link}, {hijack, 0.25, 0.8, link}, {missing, 0.25, 0.35, file}};
    std::map<std::string, std::size_t> seen;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.address + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
        dropAt(c.address, c.x, c.y);
        ASSERT_TRUE(waitUntil([&] { return logged(program, c.refused) == seen[c.refused] + 1; }, 15000))
            << program.logText() << server.all();
        ++seen[c.refused];
    }
    dropAt(hijack, 0.75, 0.8);
    ASSERT_TRUE(server.waitFor("field", 1, 15000)) << server.all();
    EXPECT_EQ(server.values("field").back(), hijack);
    // Still the interface's page.
    const std::size_t ticks = server.values("tick").size();
    ASSERT_TRUE(server.waitFor("tick", ticks + 2)) << "the page is gone: " << server.all();
    EXPECT_TRUE(server.values("hijacked").empty());
    EXPECT_TRUE(server.values("owned").empty());
    EXPECT_EQ(logged(program, file), 1u);
}

namespace {
// Addresses that a dropped link carries, which an interface page without a
// content security policy would run or load: a script that reports what it
// saw of Tessiro, and pages of the test's server whose addresses GLib's strict
// parser refuses but the engine loads.
std::vector<std::string> droppedLinks(int port) {
    return {"javascript:report('ran',typeof(Tessiro))", http(port, "/hijack.html?q=%zz"), http(port, "/hijack.html?q=%")};
}

// After a drop: the interface's page lives on (or what the drop did shows),
// and no dropped link ran or loaded.
void expectNothingRanOrLoaded(ProgramHarness& program) {
    auto& server = program.reports();
    const std::size_t ticks = server.values("tick").size();
    ASSERT_TRUE(waitUntil([&] {
        return server.values("tick").size() >= ticks + 3 || !server.values("ran").empty() ||
               !server.values("hijacked").empty();
    })) << "the page is gone: " << server.all() << program.output();
    ASSERT_TRUE(server.values("ran").empty()) << server.all();
    ASSERT_TRUE(server.values("hijacked").empty()) << server.all();
}
}  // namespace

// Links dragged as a browser offers them (a URI list, a browser's link, the
// address as text) onto elements that take no drop and into a frame that runs
// no script: none runs, none navigates.
TEST(ShellSafetyE2E, DroppedLinksRunNothingAndNavigateNowhere) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/hijack.html", probePage("report('hijacked', true);"));
    const Box target = startInTheMiddle(program, page(server.port(), "drop-targets.html"), "E2E Drop Links");
    ASSERT_TRUE(server.waitFor("tick")) << program.output();
    for (const auto& address : droppedLinks(server.port())) {
        for (const double y : {0.35, 0.8}) {
            SCOPED_TRACE(address + " at " + std::to_string(y));
            dropOnto(program, address, target.x + target.width / 4, target.y + static_cast<int>(target.height * y), true);
            ASSERT_NO_FATAL_FAILURE(expectNothingRanOrLoaded(program));
        }
        EXPECT_GE(logged(program, "Dropped address refused: " + address), 2u) << program.logText();
    }
}

// The same links, on a page of another origin in a second shell window that
// the interface opened, dragged from there onto the main window.
TEST(ShellSafetyE2E, LinksDraggedFromAnotherShellWindowRunNothingAndNavigateNowhere) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/hijack.html", probePage("report('hijacked', true);"));
    std::string links;
    for (const auto& address : droppedLinks(server.port()))
        links += "<a draggable=true href=\"" + address + "\">link</a>";
    server.serve("/links.html",
                 {"text/html",
                  "<!doctype html><html><head><script src=\"/probe.js\"></script><style>"
                  "html, body { margin: 0; height: 100%; } body { display: flex; flex-direction: column; }"
                  " a { flex: 1; background: #ccc; }</style></head><body>" + links + "<script>"
                  "var begun = 0, ended = 0;"
                  "document.addEventListener('dragstart', function () { report('drag-begin', ++begun); });"
                  "document.addEventListener('dragend', function () { report('drag-end', ++ended); });"
                  "document.querySelectorAll('a').forEach(function (a, i) {"
                  "  a.addEventListener('mouseover', function () { report('over', i); }); });"
                  "report('links', true);</script></body></html>",
                  {}});
    const Box target = startInTheMiddle(
        program, page(server.port(), "drop-targets.html", "&open=" + escaped(http(server.port(), "/links.html"))),
        "E2E Drop From A Window");
    ASSERT_TRUE(server.waitFor("links")) << server.all() << program.output();
    const std::string main = ProgramHarness::windowsNamed("E2E Drop From A Window").at(0);
    std::string second;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& window : ProgramHarness::visibleWindowsOf(program.pid()))
            if (window != main) second = window;
        return !second.empty();
    })) << program.output();
    // Beside the main window, which stands in the middle of the screen.
    ProgramHarness::xdotool({"windowsize", second, "300", "300"});
    ProgramHarness::xdotool({"windowmove", second, "0", "0"});
    Box from;
    ASSERT_TRUE(waitUntil([&] { from = boxOf(second); return from.x + from.width <= target.x && from.height == 300; }))
        << from.x << "," << from.y << " " << from.width << "x" << from.height;
    const std::size_t count = droppedLinks(server.port()).size();
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(droppedLinks(server.port())[i]);
        // Down the window until the page has the pointer over the link.
        const int x = from.x + from.width / 2;
        int y = from.y;
        for (; y < from.y + from.height; y += 10) {
            const std::size_t over = server.values("over").size();
            ProgramHarness::xdotool({"mousemove", std::to_string(x), std::to_string(y)});
            server.waitFor("over", over + 1, 500);  // a report that comes later is seen on a later step
            if (server.values("over").size() > over && server.values("over").back() == static_cast<int>(i)) break;
        }
        ASSERT_LT(y, from.y + from.height) << server.all();
        auto reached = [&](const char* name, std::size_t n) { return [&server, name, n] { return server.values(name).size() >= n; }; };
        const std::size_t entered = server.values("drag-enter").size();
        dragPointer({reached("drag-begin", i + 1), reached("drag-enter", entered + 1), reached("drag-end", i + 1),
                     [&] { return server.all(); }},
                    x, y, target.x + target.width / 4, target.y + target.height * 35 / 100);
        ASSERT_NO_FATAL_FAILURE(expectNothingRanOrLoaded(program));
    }
}

// The web process dies while the interface is inside window.open, where the
// app makes the window that the engine asks for. After the reload, a frame of
// another origin asks for a window: the interface's leave ended with the process.
TEST(ShellSafetyE2E, AWindowOpenThatACrashCutShortLeavesNoWindowToAForeignFrame) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/asks.html", probePage("report('asked', !!window.open('/popup.html'));"));
    server.serve("/popup.html", probePage("report('popup', true);"));
    server.post("crash");
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "crash-open.html", "&frame=" + escaped(http(server.port(), "/asks.html")))).dump());
    program.start();
    ASSERT_TRUE(server.waitFor("inside")) << server.all() << program.output();
    const auto pages = program.webProcesses();
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(kill(pages.front(), SIGKILL), 0);
    ASSERT_TRUE(server.waitFor("asked")) << server.all() << program.output();
    EXPECT_EQ(server.values("asked").front(), false);
    EXPECT_TRUE(waitUntil([&] { return logged(program, "New window refused: " + http(server.port(), "/popup.html")) == 1; }))
        << program.logText();
    EXPECT_EQ(server.requests("/popup.html"), 0u);
}

// A key held down in a frame of another origin, whose page follows a link to
// a new window on every key event: the repeats are no new presses.
TEST(ShellSafetyE2E, AKeyHeldDownLaunchesOnce) {
    ProgramHarness program(json::object());
    program.installURLHandler();
    auto& server = program.reports();
    server.serve("/keys.html",
                 {"text/html",
                  "<!doctype html><html><head><script src=\"/probe.js\"></script>"
                  "<style>html, body { margin: 0; height: 100%; }</style></head><body><script>"
                  "var presses = 0;"
                  "document.addEventListener('click', function () { report('clicked', true); });"
                  "document.addEventListener('keydown', function (e) {"
                  "  var a = document.createElement('a'); a.href = '/key-' + (++presses); a.target = '_blank';"
                  "  document.body.appendChild(a); a.click(); report('keydown', presses); });"
                  "report('keys', true);</script></body></html>",
                  {}});
    const Box box = startInTheMiddle(program, page(server.port(), "launching.html", "&frame=" + escaped(http(server.port(), "/keys.html"))),
                                     "E2E Keys");
    ASSERT_TRUE(server.waitFor("keys")) << server.all() << program.output();
    ASSERT_TRUE(ProgramHarness::focus(ProgramHarness::windowsNamed("E2E Keys").at(0)));
    ProgramHarness::xdotool({"mousemove", std::to_string(box.x + box.width / 2), std::to_string(box.y + box.height / 2)});
    ProgramHarness::xdotool({"click", "1"});
    ASSERT_TRUE(server.waitFor("clicked")) << server.all();
    ProgramHarness::xdotool({"keydown", "a"});
    const bool repeated = server.waitFor("keydown", 6);
    ProgramHarness::xdotool({"keyup", "a"});
    ASSERT_TRUE(repeated) << "the key did not repeat: " << server.all();
    const std::size_t presses = server.values("keydown").size();
    // Every press either launched or was refused.
    ASSERT_TRUE(waitUntil([&] { return logged(program, "Opening URL refused: ") + openedAddresses(program).size() >= presses; }))
        << program.logText();
    EXPECT_EQ(openedAddresses(program), std::vector<std::string>{http(server.port(), "/key-1")});
}

// A frame of another origin that the user clicked once sends the main frame
// to its own page, whose script goes back to the interface; the frame, there
// again, goes forward, and so on, with no further click. The interface's own
// script still leaves for another origin's page.
TEST(ShellSafetyE2E, AForeignFrameClickedOnceCannotKeepTheMainFrameAway) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/clicked.html",
                 {"text/html",
                  "<!doctype html><html><head><script src=\"/probe.js\"></script>"
                  "<style>html, body { margin: 0; height: 100%; }</style></head><body><script>"
                  "report('frame', history.length);"
                  "document.addEventListener('click', function () { report('clicked', true); top.location = '/top.html'; });"
                  "setTimeout(function () { history.forward(); }, 300);"
                  "</script></body></html>",
                  {}});
    server.serve("/top.html", probePage("report('top', true); setTimeout(function () { history.back(); }, 300);"));
    const Box box = startInTheMiddle(
        program, page(server.port(), "launching.html", "&frame=" + escaped(http(server.port(), "/clicked.html"))), "E2E Away");
    ASSERT_TRUE(server.waitFor("frame")) << server.all() << program.output();
    ProgramHarness::xdotool({"mousemove", std::to_string(box.x + box.width / 2), std::to_string(box.y + box.height / 2)});
    ProgramHarness::xdotool({"click", "1"});
    ASSERT_TRUE(server.waitFor("clicked")) << server.all();
    EXPECT_TRUE(waitUntil([&] {
        return logged(program, "Navigation away from the interface refused: " + http(server.port(), "/top.html")) == 1 ||
               !server.values("top").empty();
    })) << program.logText();
    // The frame is still in the interface, which did not reload.
    const std::size_t frames = server.values("frame").size();
    EXPECT_FALSE(server.waitFor("top", 1, 3000)) << server.all();
    EXPECT_EQ(server.values("frame").size(), frames) << server.all();
    program.stopProgram();

    // The interface's own script leaves for a page of another origin, which comes back.
    const std::string away = http(server.port(), "/away.html");
    server.serve("/away.html", probePage("report('away', true);"));
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "go.html", "&to=" + escaped(away))).dump());
    program.start();
    ASSERT_TRUE(server.waitFor("away")) << server.all() << program.logText();
}

// A frame of another origin that follows links to new windows by script:
// nothing opens. A user's click opens an http address, and nothing else; the
// interface's own link opens whatever it names.
TEST(ShellSafetyE2E, AForeignFrameLaunchesOnlyWebAddressesAndOnlyOnAClick) {
    ProgramHarness program(json::object());
    program.installURLHandler();
    auto& server = program.reports();
    const std::string scripted[] = {"x-custom://foreign", "smb://127.0.0.1/share/x.desktop",
                                    http(server.port(), "/scripted.html")};
    std::string script = "var links = " + json(scripted).dump() + ";"
                         "links.forEach(function (href) { var a = document.createElement('a'); a.href = href;"
                         "  a.target = '_blank'; document.getElementById('hidden').appendChild(a); a.click(); });";
    const std::string clicked = http(server.port(), "/clicked.html");
    server.serve("/links.html",
                 {"text/html",
                  "<!doctype html><html><head><style>html, body { margin: 0; height: 100%; } body { display: flex; }"
                  " a { flex: 1; background: #ccc; }</style></head><body><div id=hidden hidden></div>"
                  "<a target=_blank href=\"" + clicked + "\">web</a><a target=_blank href=\"x-custom://clicked\">custom</a>"
                  "<script src=\"/probe.js\"></script><script>" + script +
                  "document.querySelectorAll('a[href]').forEach(function (a) {"
                  "  a.addEventListener('mouseover', function () { report('over', a.textContent); }); });"
                  "</script></body></html>",
                  {}});
    const Box box = startInTheMiddle(
        program,
        page(server.port(), "launching.html",
             "&frame=" + escaped(http(server.port(), "/links.html")) + "&link=" + escaped("x-custom://interface")),
        "E2E Launching");
    for (const auto& address : scripted)
        EXPECT_TRUE(waitUntil([&] { return logged(program, "Opening URL refused: " + address) == 1; }, 20000))
            << address << "\n" << program.logText();
    ASSERT_TRUE(waitUntil([&] { return wasOpened(program, "x-custom://interface"); }, 20000)) << program.logText();

    // A click once the page has seen the pointer over the link.
    auto click = [&](double x, const std::string& link) {
        const std::size_t over = server.values("over").size();
        ProgramHarness::xdotool({"mousemove", std::to_string(box.x + static_cast<int>(box.width * x)),
                                 std::to_string(box.y + box.height * 3 / 5)});
        ASSERT_TRUE(server.waitFor("over", over + 1)) << server.all();
        EXPECT_EQ(server.values("over").back(), link);
        ProgramHarness::xdotool({"click", "1"});
    };
    click(0.25, "web");
    ASSERT_TRUE(waitUntil([&] { return wasOpened(program, clicked); }, 15000)) << program.logText();
    click(0.75, "custom");
    ASSERT_TRUE(waitUntil([&] { return logged(program, "Opening URL refused: x-custom://clicked") == 1; }, 15000))
        << program.logText();
    EXPECT_EQ(openedAddresses(program), (std::vector<std::string>{"x-custom://interface", clicked}));
}

// A frame of another origin asks for windows and follows links in a loop:
// no window, no launch. The interface's own loop gets a bounded number of windows.
TEST(ShellSafetyE2E, WindowAndLaunchStormsAreRefusedOrBounded) {
    ProgramHarness program(json::object());
    program.installURLHandler();
    auto& server = program.reports();
    server.serve("/popup.html", probePage("report('popup', true);"));
    const std::string interfaceFile = "file://" + escaped((program.bundle() / "Resources/public/same.html").string());
    server.serve("/storm.html",
                 probePage("var opened = 0;"
                           "for (var i = 0; i < 20; i++) {"
                           "  if (window.open('/popup.html?n=' + i)) opened++;"
                           "  if (window.open('" + interfaceFile + "?n=' + i)) opened++;"
                           "}"
                           "for (var j = 0; j < 10; j++) {"
                           "  ['/link.html?n=' + j, 'x-custom://storm/' + j].forEach(function (href) {"
                           "    var a = document.createElement('a'); a.href = href; a.target = '_blank';"
                           "    document.body.appendChild(a); a.click(); });"
                           "}"
                           "report('stormed', opened);"));
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "framing.html", "&frame=" + escaped(http(server.port(), "/storm.html")))).dump());
    program.start();
    ASSERT_TRUE(server.waitFor("stormed")) << server.all() << program.output();
    EXPECT_EQ(server.values("stormed").front(), 0);
    EXPECT_TRUE(waitUntil([&] { return logged(program, "New window refused: ") == 40; })) << program.logText();
    EXPECT_TRUE(waitUntil([&] { return logged(program, "Opening URL refused: ") == 20; })) << program.logText();
    EXPECT_EQ(server.requests("/popup.html"), 0u);
    EXPECT_TRUE(openedAddresses(program).empty());
    program.stopProgram();

    // The interface asks for 25 windows at once.
    server.serve("/burst-window.html", probePage("report('burst', true);"));
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "burst.html", "&count=25&page=" + escaped(http(server.port(), "/burst-window.html?x=1"))))
                  .dump());
    program.start();
    ASSERT_TRUE(server.waitFor("opened")) << server.all() << program.output();
    EXPECT_EQ(server.values("opened").front(), 10);
    EXPECT_EQ(logged(program, "Too many windows open; new window refused: "), 15u);
    ASSERT_TRUE(server.waitFor("burst", 10)) << server.all();
    EXPECT_EQ(server.values("burst").size(), 10u);
}

// The interface's own navigations into a new window open in the default
// application: a link to one of its files with a query, and a form that its
// script sends. The same form sent by a frame of another origin is refused.
TEST(ShellSafetyE2E, TheInterfacesLinksAndFormsToANewWindowOpenInTheDefaultApplication) {
    ProgramHarness program(json::object());
    program.installURLHandler();
    auto& server = program.reports();
    const std::string foreignForm = http(server.port(), "/foreign-form.html");
    server.serve("/foreign.html",
                 probePage("var form = document.createElement('form'); form.action = '" + foreignForm +
                           "'; form.target = '_blank';"
                           "var field = document.createElement('input'); field.name = 'x'; field.value = '1';"
                           "form.appendChild(field); document.body.appendChild(form); form.submit();"
                           "report('foreign', true);"));
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor(page(server.port(), "new-windows.html", "&frame=" + escaped(http(server.port(), "/foreign.html"))))
                  .dump());
    program.start();
    ASSERT_TRUE(server.waitFor("sent")) << server.all() << program.output();
    ASSERT_TRUE(server.waitFor("foreign")) << server.all();
    // The file, which the handler is given by its path, opened for each.
    const std::string second = (program.bundle() / "Resources/public/second.html").string();
    EXPECT_TRUE(waitUntil([&] { return openedAddresses(program).size() == 2; }, 20000))
        << readFile(program.openedLog()) << program.logText();
    EXPECT_EQ(openedAddresses(program), (std::vector<std::string>{second, second}));
    EXPECT_TRUE(waitUntil([&] { return logged(program, "Opening URL refused: " + foreignForm + "?x=1") == 1; }, 20000))
        << program.logText();
    EXPECT_EQ(logged(program, "Opening URL refused: "), 1u) << program.logText();
    EXPECT_EQ(logged(program, "Opening URL failed: "), 0u) << program.logText();
    // No shell window was made and the page stayed.
    EXPECT_EQ(ProgramHarness::visibleWindowsOf(program.pid()).size(), 1u);
    EXPECT_EQ(server.values("second").size(), 0u);
    EXPECT_EQ(server.values("sent").size(), 1u);
}
