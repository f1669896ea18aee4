/*
 * Tests how Event turns an event name, optional JSON data and a target into script that dispatches
 * the event in a page context. Each test loads the event_target.js fixture into a fresh Context
 * and registers listeners through the fixture's listen function. It then fires events natively and
 * reads the page's received array back as JSON. The cases cover the generated script text,
 * bubbling from document to window, data conversion, data that can't become JSON, listener
 * exceptions, empty contexts and DOM custom events.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestEnvironment.h"
#include "quillon/script/Script.h"
#include "shell/page/Event.h"

using namespace quillon;
using script::Context;

namespace {

class EventTest : public ::testing::Test {
protected:
    // The fixture defines the listen function and the received array that every test relies on, so
    // a failed load shows up here rather than later as empty results.
    EventTest() {
        Result loaded = page.evaluate(test::readFile(test::fixture("script/event_target.js")), "event_target.js");
        EXPECT_TRUE(loaded.ok());
    }
    using Result = script::Result;

    // The target is pasted in as script source while the type is quoted, so listen("document",
    // "sleep") evaluates listen(document, 'sleep').
    void listen(const std::string& target, const std::string& type) {
        page.evaluate("listen(" + target + ", '" + type + "')");
    }
    // What the listeners received, as JSON.
    nlohmann::json received() { return page.get("received").toJSON(); }

    Context page = Context::create();
};

// Pins the exact text: the event is created bubbling and not cancelable, the data is pasted in as
// a literal, and dispatch goes to the named target.
TEST_F(EventTest, ScriptFollowsTheTemplate) {
    EXPECT_EQ(Event::eventScript("resize", "{\"width\": 800}", "window"),
              "var e = document.createEvent('Events'); e.initEvent('resize', true, false);  "
              "e.data={\"width\": 800}; window.dispatchEvent(e);");
}

TEST_F(EventTest, DocumentEventsCarryAnEmptyObjectAndBubbleToWindow) {
    listen("document", "sleep");
    listen("window", "sleep");
    // With neither data nor target, the event goes to document carrying {}; the window listener
    // sees it by bubbling, with the target still document.
    Event::triggerEvent("sleep", page);
    // Dispatched before the call returns.
    nlohmann::json expected = nlohmann::json::parse(R"([
        {"at": "document", "type": "sleep", "target": "document", "data": {}, "bubbles": true, "cancelable": false},
        {"at": "window", "type": "sleep", "target": "document", "data": {}, "bubbles": true, "cancelable": false}
    ])");
    EXPECT_EQ(received(), expected);
}

TEST_F(EventTest, DataArrivesAsScriptValues) {
    struct Case {
        std::optional<nlohmann::json> data;
        const char* target;
        nlohmann::json expected;
    } cases[] = {
        {nlohmann::json{{"width", 800}, {"height", 600}, {"fullscreen", true}}, "window",
         {{"width", 800}, {"height", 600}, {"fullscreen", true}}},
        {std::nullopt, "window", nullptr},  // a window event without data
        {nlohmann::json{{"nested", {{"list", {1, "two", false, nullptr}}, {"n", 1.5}}}}, "document",
         {{"nested", {{"list", {1, "two", false, nullptr}}, {"n", 1.5}}}}},
        {nlohmann::json{{"localizedName", "Ünïcode \"quoted\" 'single'\n"}}, "document",
         {{"localizedName", "Ünïcode \"quoted\" 'single'\n"}}},
    };
    listen("document", "probe");
    listen("window", "probe");
    // received is cleared for each case, so got[0] is the first listener reached for this case's
    // target: document before window when the target is document.
    for (const Case& c : cases) {
        page.evaluate("received = []");
        // The nullopt case shows that a window event without data carries null, unlike the empty
        // object of the data-less document form.
        Event::triggerEvent("probe", c.data, c.target, page);
        nlohmann::json got = received();
        ASSERT_FALSE(got.empty()) << c.target;
        EXPECT_EQ(got[0]["target"], c.target);
        EXPECT_EQ(got[0]["data"], c.expected) << c.expected;
    }
    // Numbers stay numbers and Booleans stay Booleans.
    page.evaluate("received = []; document.addEventListener('types', function (e) {"
                  " received.push(typeof e.data.n + typeof e.data.b); })");
    // This overload takes data but no target, and the listener sits on document, so it dispatches
    // at document.
    Event::triggerEvent("types", nlohmann::json{{"n", 3}, {"b", false}}, page);
    EXPECT_EQ(received(), nlohmann::json::array({"numberboolean"}));
}

TEST_F(EventTest, DataThatIsNoJSONGivesNull) {
    test::SystemLogRecorder log;
    listen("document", "userDefaultsChanged");
    // A string that isn't valid UTF-8 can't become JSON; the event still fires, with null data,
    // and exactly one error line is logged.
    Event::triggerEvent("userDefaultsChanged", nlohmann::json{{"key", std::string("\xff\xfe")}}, page);
    EXPECT_EQ(received()[0]["data"], nullptr);
    EXPECT_EQ(log.matching("NSDictionary JSONString error: ").size(), 1u);
}

TEST_F(EventTest, ListenerErrorsStayInThePage) {
    // This listener is added before the recording one; its throw must not stop the next listener
    // nor leave an exception in the context, so two triggers record two entries.
    page.evaluate("document.addEventListener('wake', function () { throw new Error('listener'); })");
    listen("document", "wake");
    Event::triggerEvent("wake", page);
    Event::triggerEvent("wake", page);
    EXPECT_EQ(received().size(), 2u);
    EXPECT_FALSE(page.takeException());
    // A target the page lacks raises in the script only.
    Event::triggerEvent("wake", std::nullopt, "missingTarget", page);
    EXPECT_FALSE(page.takeException());
}

// A default-constructed Context has no page; both calls must return without dispatching anything.
TEST_F(EventTest, NoContextFiresNothing) {
    Event::triggerEvent("sleep", Context());
    Event::triggerDomEvent("sleep", nlohmann::json::object(), Context());
}

TEST_F(EventTest, DomEventsAreCustomEventsMadeWithTheData) {
    listen("document", "custom");
    listen("window", "custom");
    // An object without detail gives an event with detail null and bubbles false, seen only at
    // document; the second supplies detail and bubbles, so it also reaches window, making three
    // records.
    Event::triggerDomEvent("custom", nlohmann::json{{"a", 1}}, page);
    Event::triggerDomEvent("custom", nlohmann::json{{"detail", {{"a", 1}}}, {"bubbles", true}}, page);
    nlohmann::json got = received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["detail"], nullptr);
    EXPECT_EQ(got[0]["bubbles"], false);
    EXPECT_EQ(got[1]["detail"], (nlohmann::json{{"a", 1}}));
    EXPECT_EQ(got[2]["at"], "window");
}

}  // namespace
