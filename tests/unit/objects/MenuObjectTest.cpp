/*
 * Checks the Menu script object against a FakeHost whose menu.main answers kMainMenu, an
 * application menu holding a separator and a disabled settings item beside an empty Edit menu. The
 * main menu is wrapped as M; tests add items, parse key strings, look items up and fire callbacks,
 * then check the host calls and the log lines the menu writes. Menu caches its wrappers for the
 * whole program, so each fixture ends with Menu::resetAll, and the log recorder shows cache hits
 * and deallocation.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "FakeHost.h"
#include "quillon/script/Class.h"
#include "shell/page/Menu.h"

using namespace quillon;
using nlohmann::json;

namespace {

// The app's main menu as it answers: an application menu with a settings
// item and an edit menu.
const json kMainMenu = {
    {"id", 1},
    {"title", ""},
    {"items",
     {{{"id", 2}, {"title", "Quillon"}, {"enabled", true},
       {"submenu", {{"id", 3}, {"title", "Quillon"}, {"items", {{{"id", 7}, {"title", ""}, {"enabled", true}, {"separator", true}},
                                                             {{"id", 4}, {"title", "Preferences\u2026"}, {"enabled", false}}}}}}},
      {{"id", 5}, {"title", "Edit"}, {"enabled", true}, {"submenu", {{"id", 6}, {"title", "Edit"}, {"items", json::array()}}}}}}};

class MenuObjectTest : public ::testing::Test {
protected:
    MenuObjectTest() {
        host.handlers["menu.main"] = [](const json&) { return kMainMenu; };
        main = Menu::menuWithContext(page.context);
        page.context.set("M", script::wrap(page.context, main));
    }
    // Without this the main-menu wrapper cached by menuWithContext would outlive the test and be
    // handed to the next.
    ~MenuObjectTest() override { Menu::resetAll(); }

    test::FakeHost host;
    test::FakePage page;
    test::SystemLogRecorder log;
    std::shared_ptr<Menu> main;
};

TEST_F(MenuObjectTest, TopLevelItemsGetAnEmptyMenuOfTheirLabelOthersDoNot) {
    // A new item of the main menu gets an empty submenu at once.
    EXPECT_EQ(page.eval("var e = M.addItem({label: 'Edit2', keys: 'cmd+shift+E'}); [e.submenu.type, e.submenu.menuItems.length]"),
              json({nullptr, 0}));
    const auto inserted = host.callsOf("menu.insertItem");
    ASSERT_EQ(inserted.size(), 1u);
    // Index 2 appends after the two items of kMainMenu.
    EXPECT_EQ(inserted[0]["index"], 2);
    EXPECT_EQ(inserted[0]["title"], "Edit2");
    EXPECT_EQ(inserted[0]["key"], "E");
    // The same mask that cmd+shift+N gives below: 1179648 is 2^17 plus 2^20.
    EXPECT_EQ(inserted[0]["modifiers"], (1 << 17) | (1 << 20));
    const auto submenus = host.callsOf("menu.setSubmenu");
    ASSERT_EQ(submenus.size(), 1u);
    EXPECT_EQ(submenus[0]["title"], "Edit2");
    // The submenu is set on the item just inserted, named after its label.
    EXPECT_EQ(submenus[0]["item"], inserted[0]["item"]);

    // A status menu and a submenu take plain items.
    EXPECT_EQ(page.eval("var s = M.create('Status', 'statusbar'); var i = s.addItem({label: 'Open'}); [s.type, i.submenu]"),
              json({"statusbar", nullptr}));
    EXPECT_EQ(page.eval("typeof e.submenu.addItem({label: 'Inner'}).submenu"), "undefined");
    // Its item's submenu makes the second menu.setSubmenu call counted next; the item added inside
    // e.submenu made none.
    EXPECT_EQ(page.eval("typeof M.create('Free').addItem({}).submenu"), "object");  // a free menu is top-level too
    EXPECT_EQ(host.callsOf("menu.setSubmenu").size(), 2u);
}

TEST_F(MenuObjectTest, KeysGiveTheLastCharacterAndTheMaskOfTheWordsInThem) {
    struct Case {
        const char* keys;
        const char* key;
        std::uint64_t mask;
    };
    // Words are matched as written, so "Cmd" adds nothing, and three words can give two bits, as
    // cmd+opt+alt+q gives 1572864, 2^20 plus 2^19. The key is the last character even when it is
    // not ASCII, as é is.
    const Case cases[] = {
        {"cmd+opt+alt+q", "q", 1572864}, {"cmd+shift+N", "N", 1179648}, {"", "", 0},
        {"Cmd+x", "x", 0},               {"caps+ctrl+\u00e9", "\u00e9", 327680},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Menu::getKeyFromString(std::string(c.keys)), c.key) << c.keys;
        EXPECT_EQ(Menu::getModifiersFromString(std::string(c.keys)), c.mask) << c.keys;
    }
    // With no string at all the key is empty and the mask zero.
    EXPECT_EQ(Menu::getKeyFromString(std::nullopt), "");
    EXPECT_EQ(Menu::getModifiersFromString(std::nullopt), 0u);
    EXPECT_EQ(page.eval("[M.constructor.getKeyFromString('cmd+shift+N'), M.constructor.getKeyFromString(null)]"), json({"N", ""}));
    page.eval("M.addItem({label: 'NoKeys'})");
    EXPECT_EQ(host.callsOf("menu.insertItem").back()["key"], "");
    EXPECT_EQ(host.callsOf("menu.insertItem").back()["modifiers"], 0);
}

TEST_F(MenuObjectTest, GetItemFindsByIndexOrTitleAlsoWithAnEllipsisAndGivesTheCachedWrapper) {
    page.eval("var app = M.getItem(0).submenu");
    // "Preferences" finds the item titled with a trailing ellipsis, and both lookups return the
    // one cached wrapper.
    EXPECT_EQ(page.eval("app.getItem('Preferences') === app.getItem(1)"), true);
    EXPECT_EQ(page.eval("app.getItem('Preferences').enabled"), false);
    // Negative or past-the-end indices, unknown titles, objects, null and BigInt all give null.
    EXPECT_EQ(page.eval("[M.getItem(-1), M.getItem(2), M.getItem('Nothing'), M.getItem({}), M.getItem(null), M.getItem(1n)]"),
              json({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
    // An index is the number's integer part, and no number outside the menu wraps into it.
    for (const char* index : {"2**32", "2**32 + 1", "NaN", "Infinity", "-Infinity", "1e308", "-0", "-0.5", "-(2**32)"})
        EXPECT_EQ(page.eval(std::string("M.getItem(") + index + ")"), nullptr) << index;
    // Fractions drop toward zero, so 0.9 is item 0 and 1.5 item 1.
    EXPECT_EQ(page.eval("[M.getItem(0.9) === M.getItem(0), M.getItem(1.5) === M.getItem(1)]"), json({true, true}));
    EXPECT_EQ(page.eval("M.getItem('Edit').submenu === M.getItem(1).submenu"), true);
    int hits = 0;
    for (const auto& line : log.lines()) hits += line.find("MI Cache Hit") != std::string::npos;
    // The repeated lookups above must have hit the item cache at least four times.
    EXPECT_GE(hits, 4);
    // The main menu is wrapped once for the whole program.
    EXPECT_EQ(Menu::menuWithContext(script::Context::create()), main);
    EXPECT_NE(log.lines().back().find("MP cache hit"), std::string::npos);
}

// Every way back to an item or menu the page may have held before, asked for
// again and again while collections run.
TEST_F(MenuObjectTest, ItemsAndMenusReachedAgainAcrossCollectionsStayWhole) {
    // churn makes 3000 short-lived objects so collections run between the lookups.
    page.eval("var s = M.create('Status', 'statusbar'); s.addItem({label: 'Open'});"
              "function churn() { var junk = []; for (var j = 0; j < 3000; ++j) junk.push({j: j, s: 'x' + j}); }");
    std::set<std::string> failures;
    for (int round = 0; round < 300; ++round) {
        auto result = page.context.evaluate("for (var i = 0; i < 20; ++i) M.getItem(0);"
                                            "for (var i = 0; i < 5; ++i) { M.menuItems; M.getItem(1).submenu;"
                                            " s.addSeparator(); M.getItem(0).addSubmenu('Again'); }"
                                            "churn();");
        // A set keeps each distinct exception message once, however many rounds threw it.
        if (!result.ok()) failures.insert(result.exception->toString());
    }
    EXPECT_EQ(failures, std::set<std::string>());
    // After all rounds the same wrappers come back by every route, and the settings item is still
    // disabled.
    EXPECT_EQ(page.eval("var kept = M.getItem(0); [kept === M.getItem(0), kept === M.menuItems[0], kept.submenu === "
                        "M.getItem(0).submenu, s.addSeparator() === s, M.getItem(0).submenu.getItem('Preferences').enabled]"),
              json({true, true, true, true, false}));
}

TEST_F(MenuObjectTest, MenuItemsStayAsWrappedAddSeparatorChainsAndAnIndexOutsideAppends) {
    EXPECT_EQ(page.eval("M.addSeparator() === M"), true);
    page.eval("M.addItem({label: 'First', index: 0}); M.addItem({label: 'Far', index: 99}); M.addItem({label: 'Neg', index: -1})");
    // menuItems still lists only the two items the menu was wrapped with, not the separator or the
    // three added.
    EXPECT_EQ(page.eval("M.menuItems.length"), 2);
    // Item 0 is now "First", a top-level item with its own submenu; item 4 is "Far".
    EXPECT_EQ(page.eval("[M.getItem(0).submenu.getItem === undefined, M.getItem(4).submenu.menuItems.length]"), json({false, 0}));
    const auto inserted = host.callsOf("menu.insertItem");
    EXPECT_EQ(inserted[0]["index"], 0);
    // 99 is outside the menu, so it appends: the two items, the separator and "First" make four,
    // so "Far" goes to 4, and -1 likewise appends at 5.
    EXPECT_EQ(inserted[1]["index"], 4);
    EXPECT_EQ(inserted[2]["index"], 5);
    EXPECT_EQ(page.eval("[M.getItem(4).submenu.getItem === undefined, typeof M.getItem('Far'), typeof M.getItem('Neg')]"),
              json({false, "object", "object"}));
}

TEST_F(MenuObjectTest, OptionsAreReadAsScriptValuesAndNothingElseOfTheObjectIsTouched) {
    // The index is the option's integer value; the label the value's text.
    const std::pair<const char*, int> indices[] = {{"'1'", 1}, {"true", 1}, {"1.9", 1}, {"'x'", 0}, {"false", 0}};
    for (const auto& [index, expected] : indices) {
        page.eval(std::string("M.addItem({label: 'At', index: ") + index + "})");
        EXPECT_EQ(host.callsOf("menu.insertItem").back()["index"], expected) << index;
    }
    // A label is the value's string form, calling the object's own toString when it has one.
    const std::pair<const char*, const char*> labels[] = {{"{}", "[object Object]"}, {"[1, 2]", "1,2"}, {"5", "5"},
                                                          {"{toString: function () { return 'Own'; }}", "Own"}};
    for (const auto& [label, expected] : labels) {
        page.eval(std::string("M.addItem({label: ") + label + "})");
        EXPECT_EQ(host.callsOf("menu.insertItem").back()["title"], expected) << label;
    }
    // keys is converted to text the same way before it is parsed.
    page.eval("M.addItem({label: 'Keys', keys: {toString: function () { return 'cmd+k'; }}})");
    EXPECT_EQ(host.callsOf("menu.insertItem").back()["key"], "k");
    // Another property, such as a huge sparse array, is never read.
    EXPECT_EQ(page.eval("var sparse = []; sparse[4294967294] = 1; var touched = false;"
                        "M.addItem({label: 'Big', sparse: sparse, get other() { touched = true; }}); touched"),
              false);
}

TEST_F(MenuObjectTest, SeparatorsTakeNoLabel) {
    page.eval("M.getItem(1).submenu.addSeparator()");
    // The first is kMainMenu's own separator, the second the one just added to Edit.
    for (const char* separator : {"M.getItem(0).submenu.getItem(0)", "M.getItem(1).submenu.getItem(0)"}) {
        // setLabel on a separator is ignored, so no item becomes findable as "Labelled".
        page.eval(std::string("var sep = ") + separator + "; sep.setLabel('Labelled')");
        EXPECT_EQ(page.eval("[M.getItem(0).submenu.getItem('Labelled'), M.getItem(1).submenu.getItem('Labelled')]"),
                  json({nullptr, nullptr}));
    }
    EXPECT_TRUE(host.callsOf("menu.setTitle").empty());
}

TEST_F(MenuObjectTest, ItemsChangeTheirLabelStateAndSubmenuAndFireTheirCallback) {
    page.eval("var item = M.getItem(1).submenu.addItem({label: 'Go'}, function () { window.fired = (window.fired || 0) + 1; });");
    const json id = host.callsOf("menu.insertItem").back()["item"];
    // The action is set once, when the item is inserted with its callback.
    EXPECT_EQ(host.callsOf("menu.setAction"), (std::vector<json>{{{"item", id}}}));
    host.report("menu.chosen", {{"item", id}});
    host.report("menu.chosen", {{"item", id}});
    // Each menu.chosen report for the item runs the callback once.
    EXPECT_EQ(page.eval("window.fired"), 2);
    page.eval("item.callback = 'not a function'");
    host.report("menu.chosen", {{"item", id}});
    // A callback that is not a function is skipped, and the action is not set again.
    EXPECT_EQ(page.eval("window.fired"), 2);
    EXPECT_EQ(host.callsOf("menu.setAction").size(), 1u);

    // setLabel(null) sends nothing, so only "Went" reaches menu.setTitle.
    page.eval("item.setLabel('Went'); item.setLabel(null); item.setKey('cmd+x'); item.enabled = false");
    EXPECT_EQ(page.eval("[M.getItem(1).submenu.getItem('Went') === item, item.enabled]"), json({true, false}));
    EXPECT_EQ(host.callsOf("menu.setTitle").size(), 1u);
    EXPECT_EQ(host.callsOf("menu.setEnabled"), (std::vector<json>{{{"item", id}, {"enabled", false}}}));

    // A second addSubmenu gives back the existing submenu, whose title stays "More".
    EXPECT_EQ(page.eval("var more = item.addSubmenu('More'); [more === item.addSubmenu('Other'), more === item.submenu]"),
              json({true, true}));
    EXPECT_EQ(host.callsOf("menu.setSubmenu").back()["title"], "More");

    page.eval("item.remove(); item.remove()");
    EXPECT_EQ(host.callsOf("menu.remove").size(), 1u);
    EXPECT_EQ(page.eval("M.getItem(1).submenu.getItem('Went')"), nullptr);
}

TEST(MenuWrappers, GoingAwayIsLogged) {
    test::FakeHost host;
    test::SystemLogRecorder log;
    auto context = script::Context::create();
    auto menu = Menu::menuWithContext(context);
    // Dropping the test's reference and resetting the cache lets the menu go, which is logged.
    menu.reset();
    Menu::resetAll();
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines().back().find("Menu Deallocated"), std::string::npos);
}

}  // namespace
