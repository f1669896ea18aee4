#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "quillon/script/Class.h"
#include "shell/page/App.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/Defaults.h"
#include "platform/fake/MemoryDefaultsStore.h"
#include "shell/page/Menu.h"
#include "shell/page/PageDelegate.h"
#include "shell/page/StatusItem.h"
#include "platform/fake/FakeStatusBar.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/Window.h"
#include "shell/page/WindowControllerHandle.h"

using namespace quillon;

namespace {
// Registrations of the page library run in the extension, which holds all of
// its objects; a test program registers what it uses.
const bool registered = [] {
    CommandRegistry::shared().add<App>("App");
    CommandRegistry::shared().add<StatusItem>("StatusItem");
    CommandRegistry::shared().add<Defaults>("Defaults");
    return true;
}();

struct Page {
    std::shared_ptr<WebViewHandle> webView = std::make_shared<WebViewHandle>(7);
    std::shared_ptr<WindowControllerHandle> controller = std::make_shared<WindowControllerHandle>(1, webView);
    PageDelegate delegate{webView, [this] { return controller; }};

    explicit Page(std::map<std::string, std::string> plugins) { controller->setPluginsMap(std::move(plugins)); }
};

std::string typeOf(const script::Context& context, const std::string& expression) {
    return context.evaluate("typeof " + expression).value.toString();
}
}  // namespace

TEST(ContextSetup, EveryContextGetsTheWindowsObjectsAndItsOwnPlugins) {
    Page page({{"Probe", "App"}, {"Missing", "NoSuchClass"}});
    auto first = script::Context::create();
    auto second = script::Context::create();  // a subframe, or the page after a reload
    page.delegate.didCreateJavaScriptContext(first);
    page.delegate.didCreateJavaScriptContext(second);

    for (const auto& context : {first, second}) {
        EXPECT_EQ(typeOf(context, "Tessiro"), "object");
        EXPECT_EQ(typeOf(context, "Tessiro.Window"), "object");
        EXPECT_EQ(typeOf(context, "Tessiro.Menu"), "object");
        EXPECT_EQ(typeOf(context, "Probe"), "object");
        // A class name that names no class leaves its global undefined.
        EXPECT_EQ(typeOf(context, "Missing"), "undefined");
        // The shell's three objects are the window's, the same in every context.
        EXPECT_EQ(script::unwrap<App>(context.get("Tessiro")), page.delegate.app());
        EXPECT_EQ(script::unwrap<Window>(context.get("Tessiro").property("Window")), page.delegate.window());
        EXPECT_EQ(script::unwrap<Menu>(context.get("Tessiro").property("Menu")), page.delegate.menu());
    }
    // Plugins are new for each context and are not the shell's own object.
    auto probe1 = script::unwrap<App>(first.get("Probe"));
    auto probe2 = script::unwrap<App>(second.get("Probe"));
    ASSERT_TRUE(probe1 && probe2);
    EXPECT_NE(probe1, probe2);
    EXPECT_NE(probe1, page.delegate.app());
    EXPECT_EQ(probe1->windowController(), page.controller);
    EXPECT_EQ(probe1->webView(), page.webView);
    // The controller follows the context made last; the menu keeps the first.
    EXPECT_EQ(page.controller->jsContext(), second);
    EXPECT_EQ(page.delegate.menu()->jsContext(), first);
    EXPECT_EQ(page.delegate.app()->webView(), page.webView);
}

TEST(ContextSetup, ANewDocumentRetiresWhatThePagesBeforeItSetUp) {
    auto statusBar = std::make_shared<FakeStatusBar>();
    StatusBar::setSystem(statusBar);
    Page page(std::map<std::string, std::string>{{"tray", "StatusItem"}});
    auto before = script::Context::create();
    auto subframe = script::Context::create();
    page.delegate.didCreateJavaScriptContext(before);
    page.delegate.didCreateJavaScriptContext(subframe);
    for (const auto& context : {before, subframe}) context.evaluate("tray.create({title: 'Old'}, function () {})");
    ASSERT_EQ(statusBar->liveItems().size(), 2u);

    page.delegate.retireScriptContexts();
    auto after = script::Context::create();
    page.delegate.didCreateJavaScriptContext(after);
    after.evaluate("tray.create({title: 'New'}, function () {})");

    // Only the new page's item is in the tray, though the old objects live on.
    ASSERT_EQ(statusBar->liveItems().size(), 1u);
    EXPECT_EQ(statusBar->liveItems().front()->title, "New");
    EXPECT_EQ(before.evaluate("tray.title").value.toString(), "Old");
    // The old pages' callbacks are let go; the new page's stays.
    EXPECT_FALSE(script::unwrap<StatusItem>(before.get("tray"))->callback());
    EXPECT_TRUE(script::unwrap<StatusItem>(after.get("tray"))->callback().isFunction());
    StatusBar::setSystem(nullptr);
}

// A page that is gone keeps neither its context (no native object holds
// it: menus made there included) nor its defaults observer.
TEST(ContextSetup, ARetiredPageIsLetGoAndHearsNoMoreChanges) {
    auto store = std::make_shared<MemoryDefaultsStore>();
    DefaultsStore::setStandard(store);
    Menu::resetAll();
    Page page(std::map<std::string, std::string>{{"prefs", "Defaults"}});
    bool released = false;
    {
        auto before = script::Context::create();
        g_object_weak_ref(G_OBJECT(before.get()), [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; },
                          &released);
        page.delegate.didCreateJavaScriptContext(before);
        before.evaluate("var kept = new Array(1000).fill('x'); var menu = Tessiro.Menu.create('Tray', 'statusbar');"
                        "menu.addItem({label: 'Quit'}, function () { return kept; }); Tessiro.Menu.addItem({label: 'Edit'});");
        page.delegate.retireScriptContexts();
    }
    auto after = script::Context::create();
    page.webView->setMainFrameContext(after);
    page.delegate.didCreateJavaScriptContext(after);
    EXPECT_TRUE(released);

    // The shared main menu goes on working in the page that uses it now.
    EXPECT_EQ(after.evaluate("Tessiro.Menu.addItem({label: 'View'}).submenu.type === undefined").value.toString(), "true");
    after.evaluate("var events = 0; document = {dispatchEvent: function () { events++; }, createEvent: function () {"
                   " return {initEvent: function () {}}; }}; prefs.set('a', 1, 'int');");
    EXPECT_EQ(after.evaluate("events").value.toInt32(), 1);
    DefaultsStore::setStandard(nullptr);
    Menu::resetAll();
}

TEST(ContextSetup, PluginNamedTessiroReplacesTheShellGlobal) {
    Page page(std::map<std::string, std::string>{{"Tessiro", "App"}});
    auto context = script::Context::create();
    page.delegate.didCreateJavaScriptContext(context);
    auto installed = script::unwrap<App>(context.get("Tessiro"));
    ASSERT_TRUE(installed);
    EXPECT_NE(installed, page.delegate.app());
    EXPECT_EQ(typeOf(context, "Tessiro.Window"), "undefined");
}

// The app names the controller of the page's own window (also after its
// script opened a window); the page side follows whatever it names.
TEST(ContextSetup, LaterContextsWorkForTheControllerThatTheAppNames) {
    auto webView = std::make_shared<WebViewHandle>(3);
    auto original = std::make_shared<WindowControllerHandle>(1, webView);
    auto opened = std::make_shared<WindowControllerHandle>(2, webView);
    opened->setPluginsMap({{"Probe", "App"}});
    auto current = original;
    PageDelegate delegate(webView, [&] { return current; });
    auto first = script::Context::create();
    delegate.didCreateJavaScriptContext(first);
    current = opened;
    auto second = script::Context::create();
    delegate.didCreateJavaScriptContext(second);
    EXPECT_EQ(original->jsContext(), first);
    EXPECT_EQ(opened->jsContext(), second);
    EXPECT_EQ(script::unwrap<App>(second.get("Probe"))->windowController(), opened);
    // Tessiro.Window keeps the controller it was made with.
    EXPECT_EQ(delegate.window()->windowController(), original);
}

TEST(Command, HoldsItsControllerAndWebViewWeaklyAndItsContextStrongly) {
    auto webView = std::make_shared<WebViewHandle>(1);
    auto controller = std::make_shared<WindowControllerHandle>(1, webView);
    App command(controller);
    EXPECT_EQ(command.windowController(), controller);
    EXPECT_EQ(command.webView(), webView);
    EXPECT_FALSE(command.jsContext());
    EXPECT_EQ(command.exportName(), "App");
    controller.reset();
    webView.reset();
    EXPECT_EQ(command.windowController(), nullptr);
    EXPECT_EQ(command.webView(), nullptr);

    auto context = script::Context::create();
    Menu made(1, std::nullopt, context);
    EXPECT_EQ(made.jsContext(), context);
    EXPECT_EQ(made.windowController(), nullptr);
    EXPECT_EQ(made.exportName(), "Menu");
}

TEST(PluginRegistry, FindsOrMakesObjectsByPluginName) {
    test::SystemLogRecorder log;
    auto webView = std::make_shared<WebViewHandle>(1);
    auto controller = std::make_shared<WindowControllerHandle>(1, webView);
    controller->setPluginsMap({{"app", "App"}, {"Ghost", "NoSuchClass"}});

    EXPECT_EQ(controller->getCommandInstance("nothing"), nullptr);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(controller->getCommandInstance("Ghost"), nullptr);
    EXPECT_EQ(log.count("Plugin class NoSuchClass (pluginName: Ghost) does not exist."), 1u);

    // Looked up under the lower-cased name first; made once, then found.
    auto made = controller->getCommandInstance("APP");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->webView(), webView);
    EXPECT_EQ(made->windowController(), controller);
    EXPECT_EQ(controller->getCommandInstance("app"), made);
    EXPECT_EQ(controller->pluginObjects().at("App"), made);

    auto other = std::make_shared<App>(webView);
    controller->registerPluginWithPluginName(other, "Shell");
    EXPECT_EQ(controller->pluginsMap().at("shell"), "App");
    EXPECT_EQ(controller->getCommandInstance("Shell"), other);
    EXPECT_EQ(other->windowController(), controller);
}
