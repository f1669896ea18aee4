#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "AppLinkHandlers.h"
#include "TestEnvironment.h"
#include "platform/fake/FakeShellServices.h"
#include "platform/fake/FakeStatusBar.h"
#include "platform/fake/MemoryDefaultsStore.h"

using namespace quillon;
using nlohmann::json;

namespace {

// The app's handlers on a server that does not listen, with the desktop's
// services in memory; calls are answered as the link answers them.
class AppHandlers : public testing::Test {
protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
        DefaultsStore::setStandard(defaults_);
        Pasteboard::setGeneral(std::make_shared<MemoryPasteboard>());
        DockTile::setShared(std::make_shared<MemoryDockTile>());
        FilePanels::setShared(panels_);
        StatusBar::setSystem(bar_);
        keep_ = test::installAppLinkHandlers(server_);
    }
    void TearDown() override {
        keep_.reset();
        StatusBar::setSystem(nullptr);
        FilePanels::setShared(nullptr);
        DockTile::setShared(nullptr);
        Pasteboard::setGeneral(nullptr);
        DefaultsStore::setStandard(nullptr);
    }

    link::LinkServer::Answer call(const std::string& name, const json& arguments, link::LinkServer::Peer peer = kPage) {
        return server_.answer(name, arguments.dump().c_str(), peer);
    }
    json result(const std::string& name, const json& arguments, link::LinkServer::Peer peer = kPage) {
        const auto answer = call(name, arguments, peer);
        EXPECT_TRUE(answer.ok) << name << " " << arguments << ": " << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }

    static inline const int kPages[2] = {};
    static constexpr link::LinkServer::Peer kPage = &kPages[0];
    static constexpr link::LinkServer::Peer kOtherPage = &kPages[1];

    test::TempEnvironment env_;
    test::TestBundle bundle_{env_.root()};
    std::shared_ptr<MemoryDefaultsStore> defaults_ = std::make_shared<MemoryDefaultsStore>();
    std::shared_ptr<ScriptedFilePanels> panels_ = std::make_shared<ScriptedFilePanels>();
    std::shared_ptr<FakeStatusBar> bar_ = std::make_shared<FakeStatusBar>();
    link::LinkServer server_;
    std::shared_ptr<void> keep_;
};

}  // namespace

// A peer may send anything: an absent argument or one of another type gets an
// error reply, never a default in its place and never a read past the end.
TEST_F(AppHandlers, MalformedArgumentsGetAnErrorReply) {
    const std::pair<const char*, json> cases[] = {
        {"page.context", json::object()},
        {"page.context", {{"page", "1"}}},
        {"page.context", {{"page", -1}}},
        {"page.drop", {{"k27", 3}}},
        {"page.openingWindow", {{"page", 1}}},
        {"page.openingWindow", {{"page", 1}, {"opening", "yes"}}},
        {"page.openingLink", {{"page", 1}}},
        {"page.openingLink", {{"page", 1}, {"url", 5}}},
        {"log", {{"level", 1}}},
        {"log", {{"message", "m"}, {"level", "error"}}},
        {"window.observe", json::object()},
        {"window.frame", {{"controller", "1"}}},
        {"window.setFrame", {{"x", 1}}},
        {"window.setFrame", {{"controller", 1}, {"x", "left"}}},
        {"window.minimize", json::object()},
        {"window.toggleFullscreen", {{"controller", true}}},
        {"window.title", {{"controller", 1}}},
        {"window.title", {{"controller", 1}, {"title", 5}}},
        {"window.open", {{"k27", 3}}},
        {"window.open", {{"url", 5}}},
        {"app.bounce", {{"page", "main"}}},
        {"app.userAgent", {{"page", 1}}},
        {"app.userAgent", {{"userAgent", "agent"}}},
        {"app.openURL", json::object()},
        {"app.openURL", {{"url", json::array()}}},
        {"app.launch", {{"application", 1}}},
        {"notifications.post", {{"title", 5}}},
        {"notifications.post", {{"sound", "no"}}},
        {"notifications.close", json::object()},
        {"notifications.sheet", {{"content", false}}},
        {"menu.create", {{"title", "T"}}},
        {"menu.create", {{"menu", "5000000000"}}},
        {"menu.create", {{"menu", -5}}},
        {"menu.insertItem", {{"menu", 1}}},
        {"menu.insertItem", {{"item", 5000000001}}},
        {"menu.insertItem", {{"menu", 1}, {"item", 5000000001}, {"index", "0"}}},
        {"menu.addSeparator", {{"menu", 1}}},
        {"menu.setSubmenu", {{"item", 2}}},
        {"menu.setSubmenu", {{"menu", 5000000001}}},
        {"menu.setEnabled", json::object()},
        {"menu.setEnabled", {{"item", 2}, {"enabled", "no"}}},
        {"menu.setTitle", {{"item", 2}, {"title", 3}}},
        {"menu.remove", json::object()},
        {"menu.setAction", {{"item", "2"}}},
        {"statusBar.create", {{"length", "wide"}}},
        {"statusBar.update", json::object()},
        {"statusBar.update", {{"item", 1}, {"menu", "m"}}},
        {"statusBar.update", {{"item", 1}, {"title", 1}}},
        {"pasteboard.set", {{"text", 5}}},
        {"dock.setBadge", {{"label", json::object()}}},
        {"panels.open", json::object()},
        {"panels.open", {{"request", 1}, {"allowedTypes", "txt"}}},
        {"panels.open", {{"request", 1}, {"multiple", "yes"}}},
        {"panels.save", {{"title", "T"}}},
        {"panels.save", {{"request", 1}, {"createDirs", 1}}},
        {"defaults.value", json::object()},
        {"defaults.set", {{"key", "k"}}},
        {"defaults.set", {{"value", 1}}},
        {"defaults.remove", {{"key", 1}}},
        {"dispatch.setPacString", json::object()},
        {"dispatch.setPacString", {{"pac", 1}}},
        {"dispatch.setProxyConfig", {{"config", "c"}}},
        {"dispatch.setProxyConfig", {{"config", "c"}, {"port", "1080"}}},
        {"dispatch.openUrl", json::object()},
        {"launchAtLogin.setEnabled", json::object()},
        {"launchAtLogin.setEnabled", {{"enabled", "yes"}}},
    };
    result("menu.main", json::object());  // the app's own menus exist
    for (const auto& [name, arguments] : cases) {
        const auto answer = call(name, arguments);
        EXPECT_FALSE(answer.ok) << name << " " << arguments << " answered " << answer.text;
    }
    // Arguments that are no object at all, or no JSON.
    for (const auto& [name, arguments] : cases)
        for (const char* text : {"[]", "null", "7", "not json"})
            EXPECT_FALSE(server_.answer(name, text, kPage).ok) << name << " " << text;

    // Nothing of the malformed calls reached the desktop's services.
    EXPECT_TRUE(bar_->liveItems().empty());
    EXPECT_FALSE(Pasteboard::general().text());
    EXPECT_FALSE(defaults_->value("k"));
    EXPECT_TRUE(panels_->opened.empty() && panels_->saved.empty());
    // Well-formed calls are still answered.
    EXPECT_EQ(result("window.frame", {{"controller", 999}}), json({{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}));
    EXPECT_EQ(result("defaults.set", {{"key", "k"}, {"value", nullptr}}), json({{"entries", {{"k", nullptr}}}, {"serial", 1}}));
    EXPECT_EQ(result("statusBar.update", {{"item", 999}, {"title", "T"}}), false);
}

// Menus and items are the page process's that made them: another page process
// that gives the same ids gets menus of its own, and reaches neither the
// first one's menus nor its items; both reach the app's main menu.
TEST_F(AppHandlers, PageProcessesReachOnlyTheirOwnMenus) {
    const json mainMenu = result("menu.main", json::object());
    const auto mainId = mainMenu["id"].get<std::uint64_t>();
    const std::uint64_t menu = 5000000001, item = 5000000002;
    for (auto page : {kPage, kOtherPage}) {
        EXPECT_EQ(result("menu.create", {{"menu", menu}, {"title", "Tray"}}, page), true);
        EXPECT_EQ(result("menu.insertItem", {{"menu", menu}, {"item", item}, {"index", 0}, {"title", "Mine"},
                                             {"key", ""}, {"modifiers", 0}}, page),
                  true);
    }
    EXPECT_EQ(result("menu.setTitle", {{"item", item}, {"title", "Renamed"}}, kOtherPage), nullptr);
    EXPECT_EQ(result("menu.setEnabled", {{"item", item}, {"enabled", false}}, kOtherPage), nullptr);

    auto titles = [&](link::LinkServer::Peer page) {
        std::vector<std::string> found;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menuWithId(page, menu)));
        for (GList* child = children; child; child = child->next) {
            found.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(child->data)));
            if (!gtk_widget_get_sensitive(GTK_WIDGET(child->data))) found.back() += " (disabled)";
        }
        g_list_free(children);
        return found;
    };
    ASSERT_NE(menuWithId(kPage, menu), nullptr);
    ASSERT_NE(menuWithId(kPage, menu), menuWithId(kOtherPage, menu));
    EXPECT_EQ(titles(kPage), std::vector<std::string>{"Mine"});
    EXPECT_EQ(titles(kOtherPage), std::vector<std::string>{"Renamed (disabled)"});
    EXPECT_EQ(result("menu.remove", {{"item", item}}, kOtherPage), nullptr);
    EXPECT_TRUE(titles(kOtherPage).empty());
    EXPECT_EQ(titles(kPage), std::vector<std::string>{"Mine"});

    // An item added to the main menu is seen by the page process that added it only.
    EXPECT_EQ(result("menu.insertItem", {{"menu", mainId}, {"item", 5000000003}, {"title", "Extra"}, {"key", ""},
                                         {"modifiers", 0}}, kPage),
              true);
    auto entries = [&](link::LinkServer::Peer page) {
        std::vector<std::string> found;
        const json tree = result("menu.main", json::object(), page);
        for (const auto& entry : tree["items"])
            found.push_back(entry["title"].get<std::string>());
        return found;
    };
    ASSERT_FALSE(entries(kPage).empty());
    EXPECT_EQ(entries(kPage).back(), "Extra");
    EXPECT_EQ(entries(kOtherPage).size() + 1, entries(kPage).size());
    // Ids taken by the app's own menus are no page process's to give.
    EXPECT_EQ(result("menu.create", {{"menu", mainId}, {"title", "Taken"}}, kOtherPage), false);
}
