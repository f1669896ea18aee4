/*
 * Each test writes a config.json whose main page carries the report server's port, starts the
 * program, then drives the real X window with xdotool and checks what the page reports back to
 * that server. The tests cover window placement, desktop notifications, a menu item the page adds,
 * and main-menu key equivalents in the main window and in a second shell window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "ProgramHarness.h"

using namespace quillon::test;
using nlohmann::json;

namespace {
// The port goes into the page's query so the page knows where to report; window settings pass
// through unchanged and default to an empty object.
json configFor(const std::string& page, int port, json window = json::object()) {
    return {{"main", "public/" + page + "?port=" + std::to_string(port)}, {"window", window}};
}

// Parses the "NAME=value" lines that xdotool prints with --shell, so "WIDTH=652" becomes
// geometry["WIDTH"] = 652; lines without '=' are skipped, and atoi yields 0 for a value that is
// not a number.
std::map<std::string, int> geometryOf(const std::string& window) {
    std::map<std::string, int> geometry;
    std::istringstream lines(ProgramHarness::xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return geometry;
}
}  // namespace

TEST(ScriptObjectsE2E, MoveAndResizeChangeTheRealWindowFromTheBottomLeftCorner) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("window.html", program.reports().port(), {{"title", "E2E Window"}, {"width", 500}, {"height", 400}}).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("resized")) << program.output();
    // The config asks for 500 by 400, yet 640 by 480 is reported, so the page's own resize is what
    // the window ended up with.
    EXPECT_EQ(program.reports().values("resized").front(), json({{"width", 640}, {"height", 480}, {"fullscreen", false}}));
    const auto windows = ProgramHarness::windowsNamed("E2E Window");
    ASSERT_EQ(windows.size(), 1u);
    // The screen is 1280x800: a bottom edge 50 points above the screen's
    // bottom puts a 480 high window's top at 270. The X window holds the
    // content within an even margin of the window's own decorations.
    std::map<std::string, int> geometry;
    ASSERT_TRUE(waitUntil([&] {
        geometry = geometryOf(windows[0]);
        // The margin is half the width beyond the 640 content: a WIDTH of 652 gives 6, so X must
        // be 94 for the content to start at 100.
        const int margin = (geometry["WIDTH"] - 640) / 2;
        return geometry["X"] + margin == 100 && geometry["Y"] + margin == 270;
    }, 10000)) << geometry["X"] << "," << geometry["Y"] << " " << geometry["WIDTH"] << "x" << geometry["HEIGHT"];
    const int margin = (geometry["WIDTH"] - 640) / 2;
    // The same margin lies above and below the content, so with a margin of 6 the HEIGHT must be
    // 492.
    EXPECT_EQ(geometry["HEIGHT"] - 480, 2 * margin);
}

TEST(ScriptObjectsE2E, NotifyReachesTheDesktopServiceAndCloseNotificationWithdrawsIt) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("app.html", program.reports().port()).dump());
    program.startNotificationService();
    program.start();
    ASSERT_TRUE(program.reports().waitFor("kept")) << program.output();
    EXPECT_EQ(program.reports().values("kept").front(), json({{"e2e-1", "Posted by the page", true}}));
    // Withdrawing the notification can take longer than the default wait, hence the 20 second
    // limit.
    ASSERT_TRUE(program.reports().waitFor("afterClose", 1, 20000)) << program.output();
    EXPECT_EQ(program.reports().values("afterClose").front(), 0);
    std::vector<json> lines;
    // The service log holds one JSON object per line and may still be growing, so it is parsed
    // again on each try until both the post and the close lines are there.
    ASSERT_TRUE(waitUntil([&] {
        lines.clear();
        std::istringstream log(readFile(program.notificationLog()));
        for (std::string line; std::getline(log, line);)
            if (!line.empty()) lines.push_back(json::parse(line));
        return lines.size() >= 2;
    }, 10000)) << readFile(program.notificationLog());
    EXPECT_EQ(lines[0]["summary"], "Posted by the page");
    EXPECT_EQ(lines[0]["body"], "Its body");
    EXPECT_EQ(lines[0]["hints"]["x-quillon-id"], "e2e-1");
    // The close line must name the id the service gave the posted notification, not the page's own
    // x-quillon-id.
    EXPECT_EQ(lines[1], json({{"closed", lines[0]["id"]}}));
}

TEST(ScriptObjectsE2E, AnItemAddedToTheMainMenuIsInTheMenuBarAndItsSubmenuItemFiresItsCallback) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("menu.html", program.reports().port()).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("ready")) << program.output();
    // The main menu's own entries (the application's and Edit) were there before the page's.
    EXPECT_EQ(program.reports().values("ready").front(), json({{"entry", true}, {"submenu", true}, {"captured", 2}}));
    const auto main = ProgramHarness::mainWindowOf(program.pid());
    ASSERT_EQ(main.size(), 1u) << program.output();
    ASSERT_TRUE(ProgramHarness::focus(main.front()));
    // The keyboard walks the menu bar: its first entry, then two to the right
    // (the page's entry), and chooses the first item of its menu.
    ProgramHarness::xdotool({"key", "F10"});
    // Each pause lets the menu bar open or move before the next key arrives; keys sent too quickly
    // could land on the window instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ProgramHarness::xdotool({"key", "Right"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ProgramHarness::xdotool({"key", "Right"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ProgramHarness::xdotool({"key", "Down"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ProgramHarness::xdotool({"key", "Return"});
    ASSERT_TRUE(program.reports().waitFor("chosen", 1, 10000)) << program.output();
    EXPECT_EQ(program.reports().values("chosen").front(), "Run");
}

TEST(ScriptObjectsE2E, KeyEquivalentsChooseEnabledItemsOfTheMainMenuAndCtrlQQuits) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("menu-keys.html", program.reports().port()).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("ready")) << program.output();
    const auto main = ProgramHarness::mainWindowOf(program.pid());
    ASSERT_EQ(main.size(), 1u) << program.output();
    ASSERT_TRUE(ProgramHarness::focus(main.front()));
    // Sends each key on its own, with the same pause after every one.
    auto press = [](const std::vector<std::string>& keys) {
        for (const auto& key : keys) {
            ProgramHarness::xdotool({"key", key});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    // The disabled item's key and the parent item's key choose nothing; nor
    // does opening the page's menu-bar entry.
    press({"ctrl+k", "alt+shift+j", "F10", "Right", "Right", "Down", "Escape", "Escape", "Escape"});
    // These two keys belong to enabled items, so exactly two choices are expected from the whole
    // sequence.
    press({"ctrl+d", "ctrl+r"});
    ASSERT_TRUE(program.reports().waitFor("chosen", 2, 10000)) << program.reports().all();
    // A third choice within 1.5 seconds would mean one of the earlier keys or the menu walk chose
    // something after all.
    EXPECT_FALSE(program.reports().waitFor("chosen", 3, 1500)) << program.reports().all();
    auto chosen = program.reports().values("chosen");
    // Sorting makes the check independent of the order in which the two reports arrived.
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, (std::vector<json>{"Deep", "Run"}));

    // The application's own Quit, by its key: a normal end.
    press({"ctrl+q"});
    // An empty result means no exit status was obtained, which fails the test before the status is
    // read.
    const auto status = program.program()->waitForExit();
    ASSERT_TRUE(status.has_value()) << program.output();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The main menu's keys work in whichever shell window has the keyboard: in a
// window of Tessiro.Window.open, also once the main window is closed to the
// tray. A removed item's key chooses nothing.
TEST(ScriptObjectsE2E, KeyEquivalentsOfTheMainMenuWorkInEveryShellWindow) {
    ProgramHarness program(json::object());
    auto& reports = program.reports();
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("menu-keys-windows.html", reports.port(), {{"title", "E2E Keys"}}).dump());
    program.start();
    ASSERT_TRUE(reports.waitFor("second")) << reports.all() << program.output();
    std::vector<std::string> main, second;
    ASSERT_TRUE(waitUntil([&] { return (main = ProgramHarness::windowsNamed("E2E Keys")).size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return (second = ProgramHarness::windowsNamed("Quillon")).size() == 1; }));
    // What the page had chosen when it reported a second choice of Run.
    auto chosenWhenRunTwice = [&] {
        // Each "chosen" report is the list of everything chosen so far, so the first list holding
        // Run twice shows what the second window's keys had produced by then.
        for (const auto& chosen : reports.values("chosen"))
            if (std::count(chosen.begin(), chosen.end(), "Run") == 2) return chosen;
        return json();
    };

    ASSERT_TRUE(ProgramHarness::focus(second.front()));
    // The same pair is pressed again after the main window closes; since the final list holds only
    // two Runs, ctrl+g adds no choice either time.
    ProgramHarness::xdotool({"key", "ctrl+g", "ctrl+r"});
    ASSERT_TRUE(reports.waitFor("chosen", 1, 10000)) << reports.all();
    // The main window must be gone from the screen before the second press, so that the keys can
    // only work through the second window.
    ProgramHarness::closeWindow(main.front());
    ASSERT_TRUE(waitUntil([&] { return ProgramHarness::windowsNamed("E2E Keys").empty(); })) << program.output();
    ASSERT_TRUE(ProgramHarness::focus(second.front()));
    ProgramHarness::xdotool({"key", "ctrl+g", "ctrl+r"});
    ASSERT_TRUE(waitUntil([&] { return !chosenWhenRunTwice().is_null(); }, 10000)) << reports.all();
    EXPECT_EQ(chosenWhenRunTwice(), json({"Run", "Run"}));
}
