/*
 * Tests the script-facing Window object against a fake host whose handlers read and write one
 * in-memory frame. The fixture installs those handlers first, then make() wraps a Window around
 * the page's controller and web view and exposes it to script as W. Each test drives W through
 * page.eval, then checks the stored frame, the host calls recorded under each name, or the events
 * the page received from host reports. A "closed" report is expected to cut the object off from
 * its controller and web view, so later calls that name the window reach the host no more.
 */
#include <gtest/gtest.h>

#include "FakeHost.h"
#include "quillon/script/Class.h"
#include "shell/page/Window.h"

using namespace quillon;
using nlohmann::json;

namespace {

// A window of the app kept in memory: frames in the page's coordinates.
class WindowObjectTest : public ::testing::Test {
protected:
    WindowObjectTest() {
        host.handlers["window.frame"] = [this](const json& a) {
            // Only the page's controller, 5, sees the stored frame; a request naming any other
            // controller gets the all-zero frame.
            return a["controller"] == 5 ? frameJson(frame) : frameJson({});
        };
        host.handlers["window.setFrame"] = [this](const json& a) {
            // Each write replaces all four fields, so a test reads back exactly what the Window
            // sent, including the half it left unchanged.
            frame = {a["x"].get<double>(), a["y"].get<double>(), a["width"].get<double>(), a["height"].get<double>()};
            return json();
        };
        // Maximize is expected to copy this fixed visible frame, 0,0,1280,776, into the window
        // frame.
        host.handlers["window.visibleFrame"] = [](const json&) { return frameJson({0, 0, 1280, 776}); };
    }
    static json frameJson(const Window::Frame& f) {
        return {{"x", f.x}, {"y", f.y}, {"width", f.width}, {"height", f.height}};
    }
    std::shared_ptr<Window> make() {
        // Making the Window is expected to register one window.observe call with the host.
        auto window = std::make_shared<Window>(page.controller, page.webView);
        page.context.set("W", script::wrap(page.context, window));
        return window;
    }

    test::FakeHost host;
    test::FakePage page;
    // The starting frame; the test after a close compares against it to show that no setFrame got
    // through.
    Window::Frame frame{40, 60, 1024, 700};
};

TEST_F(WindowObjectTest, MoveAndResizeCutToWholeNumbersAndKeepTheOtherHalfOfTheFrame) {
    auto window = make();
    ASSERT_EQ(host.callsOf("window.observe").size(), 1u);
    // Fractions are cut toward zero, not floored: 100.7 gives 100, and -3.9 below gives -3.
    page.eval("W.move(100.7, 200.2)");
    EXPECT_EQ(frame, (Window::Frame{100, 200, 1024, 700}));
    // Negative sizes are passed on as they are: -600.5 becomes -600.
    page.eval("W.resize(800.9, -600.5)");
    EXPECT_EQ(frame, (Window::Frame{100, 200, 800, -600}));
    page.eval("W.move(-3.9, 'x')");  // not a number: NaN counts as 0
    EXPECT_EQ(frame, (Window::Frame{-3, 0, 800, -600}));
    // x and y are the origin when the object was made, and stay so.
    EXPECT_EQ(page.eval("[W.x, W.y, W.isMaximized]"), json({40, 60, false}));
}

TEST_F(WindowObjectTest, MaximizeKeepsTheOldFrameAndTwiceThenRestoreGivesTheMaximisedOne) {
    make();
    // With no saved frame yet, restore writes the all-zero frame.
    page.eval("W.restore()");  // before any maximize: the all-zero frame
    EXPECT_EQ(frame, (Window::Frame{}));
    frame = {40, 60, 1024, 700};
    page.eval("W.maximize()");
    EXPECT_EQ(frame, (Window::Frame{0, 0, 1280, 776}));
    page.eval("W.restore()");
    EXPECT_EQ(frame, (Window::Frame{40, 60, 1024, 700}));
    // The second maximize saves the already maximised frame as the old one, so restore lands on
    // 1280x776 again.
    page.eval("W.maximize(); W.maximize(); W.restore()");
    EXPECT_EQ(frame, (Window::Frame{0, 0, 1280, 776}));
}

TEST_F(WindowObjectTest, OperationsNameTheirWindowAndGiveNothingBack) {
    make();
    EXPECT_EQ(page.eval("[W.minimize(), W.toggleFullscreen(), W.title('Hello'), W.title(null), W.reopenFirst(),"
                        " W.open('public/second.html'), W.open()]"),
              json({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
    // title(null) and open() with no URL send nothing, so only one call of each is recorded; open
    // names a URL but no controller.
    EXPECT_EQ(host.callsOf("window.minimize"), (std::vector<json>{{{"controller", 5}}}));
    EXPECT_EQ(host.callsOf("window.toggleFullscreen"), (std::vector<json>{{{"controller", 5}}}));
    EXPECT_EQ(host.callsOf("window.title"), std::vector<json>({{{"controller", 5}, {"title", "Hello"}}}));
    EXPECT_EQ(host.callsOf("window.reopenFirst").size(), 1u);
    EXPECT_EQ(host.callsOf("window.open"), (std::vector<json>{{{"url", "public/second.html"}}}));
    // Only the chosen script names exist.
    EXPECT_EQ(page.eval("[typeof W.moveY, typeof W.resizeHeight, typeof W.move]"), json({"undefined", "undefined", "function"}));
}

TEST_F(WindowObjectTest, ReportsOfItsWindowBecomeEventsOnWindow) {
    make();
    for (const char* type : {"resize", "minimized", "restore", "enter-fullscreen", "leave-fullscreen"})
        page.listen("window", type);
    host.report("window.event", {{"controller", 5}, {"name", "resize"},
                 {"data", {{"width", 800}, {"height", 600}, {"fullscreen", true}}}});
    host.report("window.event", {{"controller", 5}, {"name", "minimized"}, {"data", nullptr}});
    // A report naming controller 9 belongs to another window and is dropped.
    host.report("window.event", {{"controller", 9}, {"name", "restore"}, {"data", nullptr}});  // another window
    // This report has no data field; only its type is checked.
    host.report("window.event", {{"controller", 5}, {"name", "leave-fullscreen"}});
    const json received = page.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0]["type"], "resize");
    EXPECT_EQ(received[0]["target"], "window");
    EXPECT_EQ(received[0]["data"], json({{"width", 800}, {"height", 600}, {"fullscreen", true}}));
    EXPECT_EQ(received[1]["type"], "minimized");
    EXPECT_EQ(received[1]["data"], nullptr);
    EXPECT_EQ(received[2]["type"], "leave-fullscreen");
}

TEST_F(WindowObjectTest, AfterItsWindowClosesItFiresNothingAndChangesNothing) {
    auto window = make();
    page.listen("window", "resize");
    // After "closed", windowController() and webView() both read null.
    host.report("window.event", {{"controller", 5}, {"name", "closed"}});
    EXPECT_EQ(window->windowController(), nullptr);
    EXPECT_EQ(window->webView(), nullptr);
    host.report("window.event", {{"controller", 5}, {"name", "resize"}, {"data", {{"width", 1}}}});
    EXPECT_TRUE(page.received().empty());
    host.calls.clear();
    page.eval("W.move(1, 2); W.resize(3, 4); W.minimize(); W.toggleFullscreen(); W.title('t'); W.maximize(); W.restore()");
    // Only open and reopenFirst are let through, since neither names this window.
    for (const auto& [name, arguments] : host.calls) EXPECT_TRUE(name == "window.open" || name == "window.reopenFirst") << name;
    EXPECT_EQ(frame, (Window::Frame{40, 60, 1024, 700}));
    page.eval("W.open('a.html'); W.reopenFirst()");
    EXPECT_EQ(host.callsOf("window.open").size(), 1u);
    EXPECT_EQ(host.callsOf("window.reopenFirst").size(), 1u);
}

}  // namespace
