#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "ProgramHarness.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
json configFor(const std::string& page, int port, json window = json::object()) {
    return {{"main", "public/" + page + "?port=" + std::to_string(port)}, {"window", window}};
}

std::string logText(const ProgramHarness& program) {
    std::string text;
    const fs::path logs = program.root() / "home/.local/state" /
                          TestBundle::defaultInfo()["CFBundleIdentifier"].get<std::string>() / "logs";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs, error))
        if (entry.is_regular_file()) text += readFile(entry.path());
    return text;
}
}  // namespace

TEST(WindowLifeE2E, WindowsThatThePageOpensShareThePageProcessKeepNoFrameAndCloseFromScript) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("windows.html", program.reports().port(), {{"title", "E2E Windows"}}).dump());
    const auto defaults = program.root() / "home/.config" /
                          TestBundle::defaultInfo()["CFBundleIdentifier"].get<std::string>() / "defaults.json";
    program.start();
    ASSERT_TRUE(program.reports().waitFor("first", 1, 20000)) << program.reports().all() << program.output() << logText(program);
    ASSERT_TRUE(program.reports().waitFor("closer", 1, 20000)) << program.reports().all() << program.output() << logText(program);
    // Three windows, one page process.
    EXPECT_EQ(program.webProcesses().size(), 1u);
    // The main window's agent stays its own.
    for (const char* role : {"first", "closer"}) {
        const json seen = program.reports().values(role).front();
        EXPECT_EQ(seen["menu"], "object");
        EXPECT_NE(seen["agent"].get<std::string>().find("Tessiro"), std::string::npos) << seen;
        EXPECT_EQ(seen["agent"].get<std::string>().find("Main/1"), std::string::npos) << seen;
    }
    // window.close() closes the window that asked; the other stays.
    EXPECT_TRUE(waitUntil([] { return ProgramHarness::windowsNamed("E2E closer").empty(); }, 10000));
    EXPECT_EQ(ProgramHarness::windowsNamed("E2E first").size(), 1u);
    EXPECT_EQ(ProgramHarness::windowsNamed("E2E Windows").size(), 1u);
    // The opened windows moved to (7, 9); where the main window comes back is not theirs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const json kept = json::parse(readFile(defaults), nullptr, false);
    if (kept.is_object() && kept.contains("TessiroWindow")) {
        EXPECT_NE(kept["TessiroWindow"]["x"], 7) << kept;
    }
}

TEST(WindowLifeE2E, AKilledPageProcessGivesTheWindowItsStartPageBack) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("crash.html", program.reports().port()).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("loaded")) << program.output();
    const auto pages = program.webProcesses();
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(kill(pages.front(), SIGKILL), 0);
    ASSERT_TRUE(program.reports().waitFor("loaded", 2, 15000)) << program.output();
    EXPECT_EQ(program.reports().values("loaded")[1], "object");
    EXPECT_TRUE(program.program()->running());
    EXPECT_TRUE(waitUntil([&] { return logText(program).find("web process crashed") != std::string::npos; }))
        << logText(program);
}

TEST(WindowLifeE2E, GoingBackLoadsThePageAfreshWithItsObjects) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("back.html", program.reports().port()).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("shown", 2, 20000)) << program.reports().all() << program.output();
    EXPECT_EQ(program.reports().values("shown")[1], json({{"persisted", false}, {"shell", "object"}, {"visits", 2}}));
}

TEST(WindowLifeE2E, TimersKeepTheirRateWhileTheWindowIsHidden) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("hidden.html", program.reports().port()).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("ticks", 1, 20000)) << program.output();
    // Twenty at full rate; a throttled page gets about four.
    EXPECT_GE(program.reports().values("ticks").front().get<int>(), 15);
}

TEST(WindowLifeE2E, UserAgentTakesWhatRequestsCanCarryAndEmptyKeepsTheShellsName) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("agent.html", program.reports().port()).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("agents", 1, 20000)) << program.output();
    const json agents = program.reports().values("agents").front();
    ASSERT_EQ(agents.size(), 4u);
    const std::string accepted = "Quillon/1 (say \"hi\", \xc3\xa9)";
    EXPECT_EQ(agents[0], accepted);
    // Quotes outside a comment and letters beyond Latin-1 leave it as it was.
    EXPECT_EQ(agents[1], accepted);
    EXPECT_EQ(agents[2], accepted);
    EXPECT_NE(agents[3].get<std::string>().find("Tessiro"), std::string::npos) << agents[3];
    EXPECT_EQ(program.output().find("CRITICAL"), std::string::npos) << program.output();
}

TEST(WindowLifeE2E, NotScrollableStopsTheViewportOnlyAndOnlyInItsOwnWindow) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("scroll.html", program.reports().port(), {{"scrollable", false}}).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("main")) << program.output();
    EXPECT_EQ(program.reports().values("main").front(), json({{"html", "hidden"}, {"body", "auto"}, {"scrolled", 300}}));
    ASSERT_TRUE(program.reports().waitFor("second")) << program.reports().all();
    EXPECT_EQ(program.reports().values("second").front()["html"], "visible");
    // Also a window the page's own window.open() asks for.
    ASSERT_TRUE(program.reports().waitFor("popup")) << program.reports().all();
    EXPECT_EQ(program.reports().values("popup").front()["html"], "visible") << program.output();
    // The main window's next page still does not scroll.
    ASSERT_TRUE(program.reports().waitFor("again")) << program.reports().all();
    EXPECT_EQ(program.reports().values("again").front()["html"], "hidden");
}

TEST(WindowLifeE2E, AVisibleTitleBarIsPartOfTheFrame) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("titled.html", program.reports().port(), {{"title", "E2E Titled"}, {"titlebar", {{"visible", true}}}})
                  .dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("resized")) << program.output();
    const json resized = program.reports().values("resized").front();
    EXPECT_EQ(resized["frame"], json({{"width", 640}, {"height", 480}, {"fullscreen", false}}));
    // The title bar (and the menu bar) take their share of the 480, once the
    // page's viewport has followed the frame.
    EXPECT_TRUE(waitUntil([&] {
        for (const json& inner : program.reports().values("inner"))
            if (inner.get<int>() < 440) return true;
        return false;
    })) << program.reports().all();
    const auto windows = ProgramHarness::windowsNamed("E2E Titled");
    ASSERT_EQ(windows.size(), 1u);
    // On the 1280x800 screen the bottom edge is 200 above the screen's bottom:
    // the 480 high window's top at 120, inside an even margin of shadow.
    std::map<std::string, int> geometry;
    ASSERT_TRUE(waitUntil([&] {
        geometry = ProgramHarness::windowGeometry(windows[0]);
        const int margin = (geometry["WIDTH"] - 640) / 2;
        return geometry["X"] + margin == 100 && geometry["Y"] + margin == 120 && geometry["HEIGHT"] - 2 * margin == 480;
    })) << geometry["X"] << "," << geometry["Y"] << " " << geometry["WIDTH"] << "x" << geometry["HEIGHT"];
}

TEST(WindowLifeE2E, HeightAloneKeepsTheBottomLeftCorner) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json",
              configFor("same.html", program.reports().port(), {{"title", "E2E Height"}, {"height", 300}}).dump());
    const auto defaults = program.root() / "home/.config" /
                          TestBundle::defaultInfo()["CFBundleIdentifier"].get<std::string>() / "defaults.json";
    // Restored with its top at 50 and 500 high: its bottom edge at 550 from the screen's top.
    writeFile(defaults, json{{"TessiroWindow", {{"x", 100}, {"y", 50}, {"width", 700}, {"height", 500}}}}.dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("same")) << program.output();
    const auto windows = ProgramHarness::windowsNamed("E2E Height");
    ASSERT_EQ(windows.size(), 1u);
    std::map<std::string, int> geometry;
    ASSERT_TRUE(waitUntil([&] {
        geometry = ProgramHarness::windowGeometry(windows[0]);
        const int margin = (geometry["WIDTH"] - 700) / 2;
        return geometry["Y"] + margin == 250 && geometry["HEIGHT"] - 2 * margin == 300;
    })) << geometry["X"] << "," << geometry["Y"] << " " << geometry["WIDTH"] << "x" << geometry["HEIGHT"];
}

TEST(WindowLifeE2E, TheAgentIsSetBeforeSetUserAgentReturns) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("agent-now.html", program.reports().port()).dump());
    // The page sends its two reports one after the other without waiting:
    // the server may see them either way round, and sees them the other way here.
    program.reports().holdUntil("set", "reset");
    program.start();
    ASSERT_TRUE(program.reports().waitFor("reset", 1, 20000)) << program.output();
    ASSERT_TRUE(program.reports().waitFor("set")) << program.reports().all();
    // The page's own agent, and the agent of the request that reported it.
    EXPECT_EQ(program.reports().values("set").front(), "Agent/Now");
    EXPECT_EQ(program.reports().agentsOf("set"), std::vector<std::string>{"Agent/Now"});
    const std::string shell = program.reports().values("reset").front().get<std::string>();
    EXPECT_NE(shell.find("Tessiro"), std::string::npos) << shell;
    EXPECT_EQ(program.reports().agentsOf("reset"), std::vector<std::string>{shell});
}

TEST(WindowLifeE2E, WindowsWithoutATitleOfTheirOwnHaveTheInterfaceFilesTitle) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", configFor("untitled.html", program.reports().port()).dump());
    program.start();
    // The main window, one of Tessiro.Window.open and one of window.open.
    ASSERT_TRUE(program.reports().waitFor("same", 2, 20000)) << program.reports().all() << program.output();
    // The search ignores case: each title is compared as it is.
    std::vector<std::string> titles;
    EXPECT_TRUE(waitUntil([&] {
        titles.clear();
        for (const auto& window : ProgramHarness::windowsNamed("Quillon"))
            titles.push_back(ProgramHarness::xdotool({"getwindowname", window}));
        return titles == std::vector<std::string>(3, "Quillon\n");
    })) << testing::PrintToString(titles);
}

// The page that opened a window reloads; the opened window's callbacks of
// the application still reach the opened window, not the opener's new page.
TEST(WindowLifeE2E, EachWindowKeepsItsScriptContextsAfterItsPageOpenedAWindow) {
    ProgramHarness program(json::object());
    json config = configFor("opener.html", program.reports().port());
    config["plugins"] = {{"Quill", "QuillDispatch"}};
    writeFile(program.bundle() / "Resources/public/config.json", config.dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("callback", 1, 20000)) << program.reports().all() << program.output();
    EXPECT_EQ(program.reports().values("callback"), std::vector<json>{"opened"});
}
