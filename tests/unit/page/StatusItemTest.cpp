/*
 * Tests the script StatusItem object against a fake status bar. Scripts create the item and set
 * its title and menu. Clicks are simulated on the fake, which then either runs the create callback
 * or fires statusItemClick on the document. Each StatusItemPage installs the fake as the system
 * status bar, writes two resource images and loads an event listener fixture whose recorded events
 * events() reads.
 */
#include <gtest/gtest.h>

#include "PageTestSupport.h"
#include "TestEnvironment.h"
#include "platform/fake/FakeStatusBar.h"
#include "quillon/script/Class.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/Menu.h"
#include "shell/page/StatusItem.h"

using namespace quillon;

namespace {

struct StatusItemPage : test::ScriptPage {
    test::TempEnvironment env;
    test::TestBundle bundle{env.root()};
    std::shared_ptr<FakeStatusBar> statusBar = std::make_shared<FakeStatusBar>();
    // This member is built before the constructor body installs the fake bar.
    std::shared_ptr<StatusItem> object = std::make_shared<StatusItem>(controller);

    StatusItemPage() {
        StatusBar::setSystem(statusBar);
        test::writeFile(bundle.resources() / "tray.png", "png");
        test::writeFile(bundle.resources() / "icons/tray-on.png", "png");
        // The fixture supplies listen(); after the next line, statusItemClick events on the
        // document are recorded in `received`.
        run(test::readFile(test::fixture("script/event_target.js")));
        run("listen(document, 'statusItemClick'); var clicks = 0;");
        context.set("item", object);
    }
    ~StatusItemPage() { StatusBar::setSystem(nullptr); }

    // Expects exactly one live item. With none, it returns the placeholder none_, so the test goes
    // on to fail on its fields instead of crashing.
    FakeStatusBarItem& onlyItem() {
        auto items = statusBar->liveItems();
        EXPECT_EQ(items.size(), 1u);
        return items.empty() ? none_ : *items.front();
    }
    int clicks() { return run("clicks").toInt32(); }
    // Counts the recorded events through their JSON form.
    std::size_t events() { return context.get("received").toJSON().size(); }

    FakeStatusBarItem none_{0};
};

}  // namespace

TEST(StatusItem, CreateShowsTitleAndResourceImagesInAVariableLengthItem) {
    StatusItemPage page;
    EXPECT_TRUE(page.statusBar->liveItems().empty());

    page.run("item.create({title: 'Online', image: 'tray.png', alternateImage: 'icons/tray-on.png'})");

    FakeStatusBarItem& shown = page.onlyItem();
    EXPECT_EQ(shown.length, StatusBar::kVariableLength);
    EXPECT_EQ(shown.title, "Online");
    EXPECT_EQ(shown.titleFontSize, 0);  // the panel's standard size
    EXPECT_EQ(shown.image, page.bundle.resources() / "tray.png");
    EXPECT_FALSE(shown.imageIsTemplate);
    EXPECT_EQ(shown.alternateImage, page.bundle.resources() / "icons/tray-on.png");
    // An action is set even without a callback, since a click must still be able to fire the
    // document event.
    EXPECT_TRUE(shown.action);
    EXPECT_EQ(page.text("item.title"), "Online");
}

TEST(StatusItem, ImagesThatNameNoResourceLeaveTheItemWithoutThem) {
    StatusItemPage page;
    test::writeFile(page.env.root() / "outside.png", "png");
    // A missing file, an escape with .., an escape hidden behind a subfolder, and an empty name.
    // Each create replaces the previous item, so onlyItem still finds exactly one.
    for (const char* path : {"missing.png", "../outside.png", "icons/../../outside.png", ""}) {
        page.run(std::string("item.create({image: '") + path + "', alternateImage: '" + path + "'})");
        EXPECT_EQ(page.onlyItem().image, std::nullopt) << path;
        EXPECT_EQ(page.onlyItem().alternateImage, std::nullopt) << path;
    }
}

TEST(StatusItem, TheFontSizeOfCreateAlsoServesLaterTitles) {
    StatusItemPage page;
    page.run("item.create({titleFontSize: 10})");
    // A font size alone gives no title.
    EXPECT_EQ(page.onlyItem().title, std::nullopt);
    page.run("item.title = 'Later'");
    EXPECT_EQ(page.onlyItem().title, "Later");
    // The later title uses the size 10 given at create.
    EXPECT_EQ(page.onlyItem().titleFontSize, 10);
    EXPECT_EQ(page.text("item.title"), "Later");

    // Undefined and null change nothing.
    page.run("item.title = undefined; item.title = null");
    EXPECT_EQ(page.onlyItem().title, "Later");
    EXPECT_EQ(page.text("item.title"), "Later");
}

TEST(StatusItem, TitleBeforeCreateIsOnlyKept) {
    StatusItemPage page;
    page.run("item.title = 'Early'");
    EXPECT_EQ(page.text("item.title"), "Early");
    EXPECT_TRUE(page.statusBar->liveItems().empty());
    page.run("item.create({})");
    // The new item starts without a title unless the options give one.
    EXPECT_EQ(page.onlyItem().title, std::nullopt);
}

TEST(StatusItem, ASecondCreateReplacesTheItemAndKeepsTheStoredCallbackAndSize) {
    StatusItemPage page;
    page.run("item.create({title: 'One', titleFontSize: 12, image: 'tray.png'}, function () { clicks++; })");
    page.run("item.create({title: 'Two'})");

    // The second create takes its title from its own options and keeps size 12 from the first. It
    // drops the image because its options give none. The stored callback still handles the click,
    // so no event fires.
    FakeStatusBarItem& shown = page.onlyItem();
    EXPECT_EQ(shown.title, "Two");
    EXPECT_EQ(shown.titleFontSize, 12);
    EXPECT_EQ(shown.image, std::nullopt);
    shown.click();
    EXPECT_EQ(page.clicks(), 1);
    EXPECT_EQ(page.events(), 0u);
}

TEST(StatusItem, AClickRunsTheCallbackOrElseFiresStatusItemClickOnTheDocument) {
    struct Case {
        const char* create;
        int clicks;
        std::size_t events;
    };
    // Each case gives a create call, the expected callback runs and the expected document events.
    // An undefined callback falls back to the event. A returned value or a thrown error still
    // counts as one run with no event.
    const Case cases[] = {
        {"item.create({})", 0, 1},
        {"item.create({}, undefined)", 0, 1},
        {"item.create({}, function () { clicks++; return 'ignored'; })", 1, 0},
        {"item.create({}, function () { clicks++; throw new Error('in the page'); })", 1, 0},
        // A callback that is no function: the click has no effect.
        {"item.create({}, 'not a function')", 0, 0},
        {"item.create({}, null)", 0, 0},
    };
    for (const Case& c : cases) {
        StatusItemPage page;
        page.run(c.create);
        page.onlyItem().click();
        EXPECT_EQ(page.clicks(), c.clicks) << c.create;
        ASSERT_EQ(page.events(), c.events) << c.create;
        if (c.events) {
            const auto event = page.context.get("received").toJSON()[0];
            EXPECT_EQ(event["target"], "document");
            // The event targets the document and carries an empty object as data.
            EXPECT_EQ(event["data"], nlohmann::json::object());
        }
    }
}

TEST(StatusItem, AMenuWrapperIsAttachedOnlyToAnItemThatExists) {
    StatusItemPage page;
    // A Menu with id 77; once it is attached, attachedMenu reports that id.
    auto menu = std::make_shared<Menu>(77, "statusbar", page.context);
    page.context.set("trayMenu", menu);

    // Before create: kept, attached to nothing, also not by the later create.
    page.run("item.menu = trayMenu");
    EXPECT_TRUE(page.run("item.menu === trayMenu").toBoolean());
    page.run("item.create({title: 'T'})");
    EXPECT_EQ(page.onlyItem().attachedMenu, 0u);

    page.run("item.menu = trayMenu");
    // Assigned again after create, the same menu attaches.
    EXPECT_EQ(page.onlyItem().attachedMenu, 77u);

    // Anything else leaves the item without a menu.
    for (const char* other : {"null", "undefined", "({})", "item"}) {
        // Each case first attaches trayMenu, so the next assignment must actively detach it.
        page.run("item.menu = trayMenu");
        page.run(std::string("item.menu = ") + other);
        EXPECT_EQ(page.onlyItem().attachedMenu, 0u) << other;
    }
}

TEST(StatusItem, ThePluginsMapReachesItByItsName) {
    StatusItemPage page;
    // The registry builds the object by its class name for this controller and context, and the
    // result is used like any script object.
    script::Value made = CommandRegistry::shared().make("StatusItem", page.controller, page.context);
    ASSERT_TRUE(made.isObject());
    page.context.set("fromPlugins", made);
    page.run("fromPlugins.create({title: 'Plugged'})");
    EXPECT_EQ(page.onlyItem().title, "Plugged");
}
