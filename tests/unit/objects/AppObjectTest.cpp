/*
 * Checks the App and Notify script objects as a page sees them, bound as T and N in a fake page's
 * context. The fixture answers app.paths, app.idleTime, notifications.post and notifications.close
 * from memory and keeps each posted notification in delivered, so a close can withdraw real
 * entries. FakeHost records every other call and answers it with null. Each test drives the
 * objects through page.eval, then checks the recorded host calls, the delivered list and what the
 * script reads back.
 */
#include <gtest/gtest.h>

#include <regex>

#include "FakeHost.h"
#include "quillon/script/Class.h"
#include "shell/page/App.h"
#include "shell/page/Notify.h"

using namespace quillon;
using nlohmann::json;

namespace {

// The app side of notifications in memory: what was posted, in order; a
// close answers the "id" of every match, as the notification center does.
class AppObjectTest : public ::testing::Test {
protected:
    AppObjectTest() {
        host.handlers["app.paths"] = [](const json&) {
            return json{{"applicationPath", "/b"}, {"resourcePath", "/b/Resources"}, {"documentsPath", "/h/Documents"},
                        {"libraryPath", "/h/.local/share"}, {"homePath", "/h"}, {"tempPath", "/tmp"}};
        };
        host.handlers["app.idleTime"] = [](const json&) { return json(12.5); };
        host.handlers["notifications.post"] = [this](const json& a) {
            delivered.push_back(a);
            return json(true);
        };
        host.handlers["notifications.close"] = [this](const json& a) {
            json withdrawn = json::array();
            std::erase_if(delivered, [&](const json& n) {
                // A "*" matches every entry, even one without a string id; any other id matches
                // only entries whose id is an equal string, so a missing id never matches a named
                // close.
                const bool match = a["id"] == "*" || (n["id"].is_string() && n["id"] == a["id"]);
                if (match) withdrawn.push_back(n["id"]);
                return match;
            });
            // The withdrawn ids are the answer the objects get back, one per removed entry,
            // duplicates included.
            return withdrawn;
        };
        // Built on the web view, this App is the page's own and gets the app's events; the one
        // built on the controller in the last test hears nothing.
        app = std::make_shared<App>(page.webView);
        notify = std::make_shared<Notify>(page.controller);
        page.context.set("T", script::wrap(page.context, app));
        page.context.set("N", script::wrap(page.context, notify));
    }

    test::FakeHost host;
    test::FakePage page;
    std::vector<json> delivered;
    std::shared_ptr<App> app;
    std::shared_ptr<Notify> notify;
};

TEST_F(AppObjectTest, PostingReadsTheOptionsAndKeepsAnEntryForATitledNotification) {
    page.eval("T.notify({id: 'a', title: 'Hello', content: 'Body', subtitle: 'Sub', sound: false})");
    // A null sound counts as true, and a missing id gets a generated one.
    page.eval("T.notify({title: 'Fresh', sound: null})");
    // Without a title it is posted with an empty title but not kept in T.notifications.
    page.eval("T.notify({content: 'No title', sound: true})");
    // Only title and content reach the sheet call; the id is dropped and nothing lands in
    // delivered.
    page.eval("T.notify({type: 'sheet', title: 'Asked', content: 'Really?', id: 'x'})");
    page.eval("T.notify(); T.notify(null)");
    ASSERT_EQ(delivered.size(), 5u);  // the last two post empty notifications
    EXPECT_EQ(delivered[0], json({{"id", "a"}, {"title", "Hello"}, {"content", "Body"}, {"subtitle", "Sub"}, {"sound", false}}));
    EXPECT_EQ(delivered[1]["sound"], true);
    EXPECT_TRUE(std::regex_match(delivered[1]["id"].get<std::string>(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(delivered[2]["title"], "");
    // A sheet is shown, not posted, and kept nowhere.
    EXPECT_EQ(host.callsOf("notifications.sheet"), (std::vector<json>{{{"title", "Asked"}, {"content", "Really?"}}}));
    const json kept = page.eval("T.notifications.map(function (n) { return [n.id, n.title, n.sentOn instanceof Date]; })");
    // Only the two titled posts are kept, each with a Date in sentOn; the untitled and empty ones
    // are not.
    EXPECT_EQ(kept, json({{"a", "Hello", true}, {delivered[1]["id"], "Fresh", true}}));
}

TEST_F(AppObjectTest, KeptListsAreSeparateAndOnlyTessiroDropsWhatItWithdraws) {
    // Duplicate ids are kept as separate entries: T holds three, two of them named "same".
    page.eval("T.notify({id: 'same', title: 'one'}); T.notify({id: 'same', title: 'two'}); T.notify({id: 'other', title: 'three'})");
    page.eval("N.notify({id: 'same', title: 'mine'})");
    EXPECT_EQ(page.eval("[T.notifications.length, N.notifications.length]"), json({3, 1}));
    // Both of T's and N's "same" are withdrawn; T drops one entry per withdrawn notification.
    page.eval("T.closeNotification('same')");
    // Of four delivered posts the three named "same" went, leaving T's "three".
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(page.eval("T.notifications.map(function (n) { return n.title; })"), json({"three"}));
    EXPECT_EQ(page.eval("N.notifications.length"), 1);
    page.eval("N.notify({title: 'untitled id'}); N.close('*')");
    EXPECT_TRUE(delivered.empty());
    // The "*" close came through N, so T keeps "three" and N now holds two entries.
    EXPECT_EQ(page.eval("[T.notifications.length, N.notifications.length]"), json({1, 2}));
    page.eval("T.closeNotification(); T.closeNotification(null); N.close(undefined)");
    EXPECT_EQ(host.callsOf("notifications.close").size(), 2u);  // the missing identifiers reach nothing
}

TEST_F(AppObjectTest, OperationsReachTheAppWithTheirArgumentsAndNullGivesNothing) {
    page.eval("T.terminate(); T.activate(); T.hide(); T.unhide(); T.beep(); T.bounce()");
    for (const char* name : {"app.terminate", "app.activate", "app.hide", "app.unhide", "app.beep"})
        EXPECT_EQ(host.callsOf(name).size(), 1u) << name;
    // The bounce names the page by the web view's number, 11 from FakePage.
    EXPECT_EQ(host.callsOf("app.bounce"), (std::vector<json>{{{"page", 11}}}));
    page.eval("T.setUserAgent('Agent/1'); T.openURL('https://example.org/'); T.launch('gedit')");
    // A null or missing argument sends no call, so each name below is seen once.
    page.eval("T.setUserAgent(null); T.openURL(); T.launch(null)");
    EXPECT_EQ(host.callsOf("app.userAgent"), (std::vector<json>{{{"page", 11}, {"userAgent", "Agent/1"}}}));
    EXPECT_EQ(host.callsOf("app.openURL"), (std::vector<json>{{{"url", "https://example.org/"}}}));
    EXPECT_EQ(host.callsOf("app.launch"), (std::vector<json>{{{"application", "gedit"}}}));
    EXPECT_EQ(page.eval("typeof T.setCustomUserAgent"), "undefined");
}

// The engine has a view's new settings only after the calling script's turn:
// the page's contexts and requests carry the agent that the app set at once.
TEST_F(AppObjectTest, TheAgentThatTheAppSetIsThePagesBeforeSetUserAgentReturns) {
    // A null answer stands for an agent the app refused; otherwise the answer differs from the
    // value sent, so the tests can tell which one the page got.
    host.handlers["app.userAgent"] = [](const json& a) { return a["userAgent"] == "bad" ? json() : json("Set/" + a["userAgent"].get<std::string>()); };
    page.eval("var navigator = {userAgent: 'Engine/1'}");
    // Registering the context lets the web view write the agent into its navigator.
    page.webView->addContext(page.context);
    page.eval("T.setUserAgent('bad')");  // the app kept the agent as it was
    EXPECT_EQ(page.eval("navigator.userAgent"), "Engine/1");
    EXPECT_FALSE(page.webView->userAgent());
    page.eval("T.setUserAgent('Agent/2')");
    // The page gets the app's answer, not the string it asked for.
    EXPECT_EQ(page.eval("navigator.userAgent"), "Set/Agent/2");
    EXPECT_EQ(page.webView->userAgent(), "Set/Agent/2");
    // A context of the page made later (a frame) shows it too.
    auto frame = script::Context::create();
    frame.evaluate("var navigator = {userAgent: 'Engine/1'}");
    page.webView->addContext(frame);
    // The later context got the agent when it was added, with no new setUserAgent.
    EXPECT_EQ(frame.evaluate("navigator.userAgent").value.toString(), "Set/Agent/2");
}

TEST_F(AppObjectTest, PropertiesGiveTheFoldersIdleTimeAndTheLastDrop) {
    EXPECT_EQ(page.eval("[T.applicationPath, T.resourcePath, T.documentsPath, T.libraryPath, T.homePath, T.tempPath]"),
              json({"/b", "/b/Resources", "/h/Documents", "/h/.local/share", "/h", "/tmp"}));
    EXPECT_EQ(page.eval("T.idleTime"), 12.5);
    EXPECT_EQ(page.eval("typeof T.droppedFiles"), "undefined");
    app->addFiles({"/h/one", "/h/two"});
    app->addFiles({"/h/three"});
    // A later drop replaces the earlier list rather than adding to it.
    EXPECT_EQ(page.eval("T.droppedFiles"), json({"/h/three"}));
}

TEST_F(AppObjectTest, SleepWakeAndActivationBecomeDocumentEvents) {
    // Events still arrive once each, though two App objects exist.
    auto plugin = std::make_shared<App>(page.controller);  // a "plugins" object hears nothing
    for (const char* type : {"sleep", "wake", "appActivated"}) page.listen("document", type);
    host.report("app.event", {{"name", "sleep"}});
    host.report("app.event", {{"name", "wake"}});
    host.report("app.event", {{"name", "appActivated"},
                 {"data", {{"localizedName", "Editor"}, {"bundleURL", "file:///usr/bin/editor"}}}});
    // Without a bundleURL this activation never reaches the document, hence three events for four
    // reports.
    host.report("app.event", {{"name", "appActivated"}, {"data", {{"localizedName", "No address"}}}});
    const json received = page.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0]["type"], "sleep");
    // An event sent without data still carries an empty object.
    EXPECT_EQ(received[0]["data"], json::object());
    EXPECT_EQ(received[1]["type"], "wake");
    EXPECT_EQ(received[2]["data"], json({{"localizedName", "Editor"}, {"bundleURL", "file:///usr/bin/editor"}}));
}

}  // namespace
