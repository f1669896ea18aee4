#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "ProgramHarness.h"

using namespace quillon::test;
using nlohmann::json;

namespace {
json configFor(const std::string& page, int port, json window = json::object()) {
    return {{"main", "public/" + page + "?port=" + std::to_string(port)},
            {"plugins", {{"Probe", "App"}, {"Missing", "NoSuchClass"}}},
            {"window", window}};
}

// What a frame with the shell's objects sees; the missing class leaves its global undefined.
const json kInstalled = {{"Tessiro", "object"}, {"Window", "object"}, {"Menu", "object"},
                         {"Probe", "object"},   {"Missing", "undefined"}};
const json kNothing = {{"Tessiro", "undefined"}, {"Window", "undefined"}, {"Menu", "undefined"},
                       {"Probe", "undefined"},   {"Missing", "undefined"}};

json withoutSize(json value) {
    value.erase("width");
    value.erase("height");
    return value;
}

// The X window's geometry, and the even margin of the window's own
// decorations around its content.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0, margin = 0;
};
Geometry geometryOf(const std::string& window, int contentWidth) {
    std::map<std::string, int> shell;
    std::istringstream lines(ProgramHarness::xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) shell[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return {shell["X"], shell["Y"], shell["WIDTH"], shell["HEIGHT"], (shell["WIDTH"] - contentWidth) / 2};
}
}  // namespace

TEST(ShellE2E, WindowOpensWithTheConfiguredPageTitleAndSize) {
    ProgramHarness program(json::object());
    program.reports();
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("frames.html", program.reports().port(),
                        {{"title", "E2E Main"}, {"width", 640}, {"height", 480}, {"position", "center"}})
                  .dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("main")) << program.output();
    const json main = program.reports().values("main").front();
    EXPECT_EQ(main["width"], 640);
    // The main menu, the window's menu bar, takes the top of the 480.
    EXPECT_LT(main["height"].get<int>(), 480);
    EXPECT_GT(main["height"].get<int>(), 440);
    const auto windows = ProgramHarness::windowsNamed("E2E Main");
    ASSERT_EQ(windows.size(), 1u);
    // The 640x480 content is centred on the 1280x800 screen of the test display.
    const Geometry geometry = geometryOf(windows[0], 640);
    EXPECT_GE(geometry.margin, 0);
    EXPECT_EQ(geometry.height - 480, 2 * geometry.margin);
    EXPECT_EQ(geometry.x + geometry.margin, 320);
    EXPECT_EQ(geometry.y + geometry.margin, 160);
}

TEST(ShellE2E, WidthAloneKeepsTheHeightAndPlaceRestoredFromTheDefaults) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("same.html", program.reports().port(), {{"title", "E2E Kept"}, {"width", 800}}).dump());
    const auto defaults = program.root() / "home/.config" /
                          TestBundle::defaultInfo()["CFBundleIdentifier"].get<std::string>() / "defaults.json";
    writeFile(defaults, json{{"TessiroWindow", {{"x", 100}, {"y", 50}, {"width", 700}, {"height", 500}}}}.dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("same")) << program.output();
    const auto windows = ProgramHarness::windowsNamed("E2E Kept");
    ASSERT_EQ(windows.size(), 1u);
    const Geometry geometry = geometryOf(windows[0], 800);
    EXPECT_EQ(geometry.height - 2 * geometry.margin, 500);
    EXPECT_EQ(geometry.x + geometry.margin, 100);
    EXPECT_EQ(geometry.y + geometry.margin, 50);
    // The window's new frame is kept in the defaults once it settles.
    EXPECT_TRUE(waitUntil([&] {
        auto kept = json::parse(readFile(defaults), nullptr, false);
        return kept.is_object() && kept["TessiroWindow"]["width"] == 800;
    }));
}

TEST(ShellE2E, ObjectsReachFramesOfTheStartOriginOnlyAndComeBackAfterReload) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("frames.html", program.reports().port()).dump());
    program.start();
    // Each report is awaited by its name: reports sent one after another may
    // arrive in any order.
    ASSERT_TRUE(program.reports().waitFor("loads")) << program.reports().all() << program.output();
    ASSERT_TRUE(program.reports().waitFor("main")) << program.reports().all();
    EXPECT_EQ(withoutSize(program.reports().values("main").front()), kInstalled);
    ASSERT_TRUE(program.reports().waitFor("same"));
    EXPECT_EQ(program.reports().values("same").front(), kInstalled);
    ASSERT_TRUE(program.reports().waitFor("cross"));
    EXPECT_EQ(program.reports().values("cross").front(), kNothing);
    // One load event on the main document per frame: the page and its two frames.
    EXPECT_EQ(program.reports().values("loads").front(), 3);

    // The reload builds the objects again in the new contexts.
    ASSERT_TRUE(program.reports().waitFor("loads-reloaded"));
    ASSERT_TRUE(program.reports().waitFor("main-reloaded")) << program.reports().all();
    EXPECT_EQ(withoutSize(program.reports().values("main-reloaded").front()), kInstalled);
    EXPECT_EQ(program.reports().values("loads-reloaded").front(), 3);
    ASSERT_TRUE(program.reports().waitFor("same", 2));
    EXPECT_EQ(program.reports().values("same")[1], kInstalled);
    ASSERT_TRUE(program.reports().waitFor("cross", 2));
    EXPECT_EQ(program.reports().values("cross")[1], kNothing);
}

TEST(ShellE2E, WindowOpenGivesASecondShellWindowWithPlugins) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("open.html", program.reports().port(), {{"title", "E2E Opener"}}).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("second")) << program.output();
    ASSERT_TRUE(program.reports().waitFor("opened")) << program.reports().all();
    EXPECT_EQ(program.reports().values("opened").front(), true);
    EXPECT_EQ(program.reports().values("second").front(), kInstalled);
    // The second window keeps the interface file's title.
    EXPECT_TRUE(waitUntil([] { return ProgramHarness::windowsNamed("Quillon").size() == 1; }));
    EXPECT_EQ(ProgramHarness::windowsNamed("E2E Opener").size(), 1u);
}

TEST(ShellE2E, ConfirmAnswersFollowTheKeyPressed) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("confirm.html", program.reports().port()).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("ready")) << program.output();
    // Each question's panel is a window of its own: keys go to it once it has the keyboard.
    const auto main = ProgramHarness::mainWindowOf(program.pid());
    ASSERT_EQ(main.size(), 1u) << program.output();
    const std::string first = ProgramHarness::waitForNewWindow(program.pid(), main);
    ASSERT_FALSE(first.empty()) << program.output();
    ProgramHarness::xdotool({"key", "Return"});  // the default button, "Yes"
    ASSERT_TRUE(program.reports().waitFor("first", 1, 15000));
    EXPECT_EQ(program.reports().values("first").front(), true);
    ASSERT_FALSE(ProgramHarness::waitForNewWindow(program.pid(), {main.front(), first}).empty()) << program.output();
    ProgramHarness::xdotool({"key", "Escape"});  // dismissed: not confirmed
    ASSERT_TRUE(program.reports().waitFor("second", 1, 15000));
    EXPECT_EQ(program.reports().values("second").front(), false);
}

TEST(ShellE2E, WebNotificationReachesTheDesktopService) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("notify.html", program.reports().port()).dump());
    program.startNotificationService();
    program.start();
    ASSERT_TRUE(program.reports().waitFor("permission")) << program.output();
    EXPECT_EQ(program.reports().values("permission").front(), "granted");
    ASSERT_TRUE(waitUntil([&] { return !readFile(program.notificationLog()).empty(); }, 20000)) << program.output();
    const json posted = json::parse(readFile(program.notificationLog()).substr(0, readFile(program.notificationLog()).find('\n')));
    EXPECT_EQ(posted["summary"], "Quillon test");
    EXPECT_EQ(posted["body"], "It reached the desktop");
    EXPECT_EQ(posted["hints"]["sound-name"], "digit");
    EXPECT_EQ(posted["app"], TestBundle::defaultInfo()["CFBundleName"]);
    // The application's delegate holds the center from start-up on; the
    // user's click (the test service clicks every notification) still
    // reaches the page.
    ASSERT_TRUE(program.reports().waitFor("clicked", 1, 20000)) << program.reports().all() << program.output();
    ASSERT_TRUE(program.reports().waitFor("shown")) << program.reports().all();
    EXPECT_EQ(program.reports().values("shown"), std::vector<json>{true});
}

// A page that asks before it notifies: the start page's origin is granted,
// whether it asks at load or on a click, and its notifications reach the
// desktop; a frame of another origin is refused.
TEST(ShellE2E, TheStartPageIsGrantedWhenItAsksForNotificationsAndAnotherOriginIsNot) {
    ProgramHarness program(json::object());
    auto& server = program.reports();
    server.serve("/foreign-asks.html",
                 {"text/html",
                  "<!doctype html><script src=\"/probe.js\"></script><script>"
                  "Notification.requestPermission().then(function (permission) {"
                  "  if (permission === 'granted') new Notification('Foreign', { body: 'From another origin' });"
                  "  report('foreign', permission); });</script>",
                  {}});
    json config = configFor("notify-asked.html", server.port(), {{"title", "E2E Asks"}, {"width", 600}, {"height", 400}});
    config["main"] = config["main"].get<std::string>() + "&frame=http://127.0.0.1:" + std::to_string(server.port()) +
                     "/foreign-asks.html";
    writeFile(program.bundle() / "Resources/public/config.json", config.dump());
    program.startNotificationService(false);
    program.start();
    ASSERT_TRUE(server.waitFor("promise")) << server.all() << program.output();
    ASSERT_TRUE(server.waitFor("callback")) << server.all();
    EXPECT_EQ(server.values("callback").front(), "granted");
    EXPECT_EQ(server.values("promise").front(), "granted");
    ASSERT_TRUE(server.waitFor("foreign")) << server.all();
    EXPECT_EQ(server.values("foreign").front(), "denied");

    const auto windows = ProgramHarness::windowsNamed("E2E Asks");
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(ProgramHarness::focus(windows[0]));
    ProgramHarness::xdotool({"mousemove", "--window", windows[0], "300", "250", "click", "1"});
    ASSERT_TRUE(server.waitFor("clicked")) << server.all();
    EXPECT_EQ(server.values("clicked").front(), "granted");

    // The page process posts in order: a notification of the foreign frame
    // (made before it reported) would come before the one of the click.
    std::vector<std::string> titles;
    ASSERT_TRUE(waitUntil([&] {
        titles.clear();
        for (const auto& notification : program.notifications()) titles.push_back(notification.value("summary", ""));
        return std::find(titles.begin(), titles.end(), "Asked on a click") != titles.end();
    }, 20000)) << readFile(program.notificationLog()) << program.output();
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Asked at load", "Asked on a click"}));
}
