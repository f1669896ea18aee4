#include <gtest/gtest.h>

#include "../link/LinkAppEnd.h"
#include "PageTestSupport.h"
#include "TestEnvironment.h"
#include "platform/fake/MemoryDefaultsStore.h"
#include "quillon/script/Class.h"
#include "shell/page/Defaults.h"
#include "shell/page/LinkDefaultsStore.h"
#include "shell/window/DefaultsLinkHandlers.h"

using namespace quillon;

// The app's store behind the link: a write in one script context reaches the
// app's store and fires "userDefaultsChanged" in another context, and so does
// a change that the app makes itself.
namespace {

// The app's store and its handlers at one end of a link, the page's store at
// the other; the test runs while it lives.
// The test gets the app's store, and a way to change it on the app's thread,
// where the store and the link server live.
using AppSide = std::function<void(std::function<void()>)>;
void withLinkedStores(const std::function<void(MemoryDefaultsStore& appStore, const AppSide& onApp)>& test) {
    test::TempEnvironment env;
    auto appStore = std::make_shared<MemoryDefaultsStore>();
    DefaultsStore::setStandard(appStore);
    std::shared_ptr<void> handlers;
    {
        test::AppEnd app([&](link::LinkServer& server) { handlers = installDefaultsLinkHandlers(server); });
        link::LinkClient client;
        ASSERT_TRUE(app.connect(client));
        DefaultsStore::setStandard(std::make_shared<LinkDefaultsStore>(client));
        test(*appStore, [&](std::function<void()> work) { app.invoke(std::move(work)); });
        DefaultsStore::setStandard(appStore);
    }
    handlers.reset();
    DefaultsStore::setStandard(nullptr);
}

}  // namespace

TEST(DefaultsOverTheLink, AWriteInOneContextFiresTheEventInAnother) {
    withLinkedStores([](MemoryDefaultsStore& appStore, const AppSide& onApp) {
        struct Page : test::ScriptPage {
            std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(controller);
            Page() {
                run(test::readFile(test::fixture("script/event_target.js")));
                context.set("defaults", defaults);
                run("var changes = []; document.addEventListener('userDefaultsChanged', function (e) { changes.push(e.data); });");
            }
        };
        {
            Page writer, listener;
            writer.run("defaults.set('volume', 0.1, 'float')");
            EXPECT_EQ(appStore.value("Tessiro_volume"), nlohmann::json(static_cast<double>(0.1f)));
            ASSERT_TRUE(test::spinUntil([&] { return listener.run("changes.length").toNumber() >= 1; }));
            EXPECT_EQ(listener.text("JSON.stringify(changes[0])"), "{\"Tessiro_volume\":0.10000000149011612}");
            EXPECT_EQ(listener.run("defaults.get('volume', 'float')").toNumber(), static_cast<double>(0.1f));

            // The app's own change, outside the prefix.
            onApp([&] { appStore.setValue("LaunchAtLogin", true); });
            ASSERT_TRUE(test::spinUntil([&] { return listener.run("changes.length").toNumber() >= 2; }));
            EXPECT_EQ(listener.text("JSON.stringify(changes[1])"), "{\"Tessiro_volume\":0.10000000149011612}");
        }
    });
}

// Each write in the page process tells the page during the call, with the
// entries of that change; the app's later message for it adds nothing.
TEST(DefaultsOverTheLink, EachWriteFiresOneEventDuringTheCallWithItsOwnValue) {
    withLinkedStores([](MemoryDefaultsStore& appStore, const AppSide& onApp) {
        test::ScriptPage page;
        page.run(test::readFile(test::fixture("script/event_target.js")));
        page.context.set("defaults", std::make_shared<Defaults>(page.controller));
        page.run("var seen = []; document.addEventListener('userDefaultsChanged', function (e) {"
                 " seen.push(e.data.Tessiro_n); });");
        EXPECT_EQ(page.text("defaults.set('n', 1, 'int'); var during = seen.length;"
                            "defaults.set('n', 2, 'int'); defaults.set('n', 3, 'int'); during"),
                  "1");
        test::spinFor(200);
        EXPECT_EQ(page.text("seen.join()"), "1,2,3");
        // A change the app makes itself arrives as a message.
        onApp([&] { appStore.setValue("Tessiro_n", 4); });
        ASSERT_TRUE(test::spinUntil([&] { return page.run("seen.length").toNumber() >= 4; }));
        test::spinFor(100);
        EXPECT_EQ(page.text("seen.join()"), "1,2,3,4");
    });
}

// A value too large for the link is refused in the page with a RangeError and
// nothing is sent; the link carries on for the next call.
TEST(DefaultsOverTheLink, AValueTooLargeForTheLinkIsARangeErrorAndTheLinkCarriesOn) {
    withLinkedStores([](MemoryDefaultsStore& appStore, const AppSide&) {
        test::ScriptPage page;
        page.context.set("defaults", std::make_shared<Defaults>(page.controller));
        // 70 M quotes take 140 MB as JSON: more than D-Bus carries at all.
        EXPECT_EQ(page.text("try { defaults.set('big', '\"'.repeat(70 * 1024 * 1024)); 'none' }"
                            " catch (e) { e.name }"),
                  "RangeError");
        EXPECT_FALSE(appStore.value("Tessiro_big"));
        page.run("defaults.set('small', 'kept')");
        EXPECT_EQ(page.text("defaults.get('small')"), "kept");
    });
}
