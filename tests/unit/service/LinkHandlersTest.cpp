#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <set>

#include "app/service/AppLinkHandlers.h"
#include "platform/link/Link.h"
#include "shell/window/ObjectHost.h"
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
        keep_ = installAppLinkHandlers(server_);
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

    // A value of a declared type.
    static json fittingValue(const std::string& type) {
        if (type == "boolean") return false;
        if (type == "text") return "x";
        if (type == "int32" || type == "int64" || type == "uint64" || type == "number") return 0;
        if (type == "texts" || type == "array") return json::array();
        if (type == "text map" || type == "record") return json::object();
        return nullptr;
    }

    static constexpr link::Peer kPage{1};
    static constexpr link::Peer kOtherPage{2};

    test::TempEnvironment env_;
    test::TestBundle bundle_{env_.root()};
    std::shared_ptr<MemoryDefaultsStore> defaults_ = std::make_shared<MemoryDefaultsStore>();
    std::shared_ptr<ScriptedFilePanels> panels_ = std::make_shared<ScriptedFilePanels>();
    std::shared_ptr<FakeStatusBar> bar_ = std::make_shared<FakeStatusBar>();
    link::LinkServer server_;
    std::shared_ptr<void> keep_;
};

}  // namespace

// Every call that the protocol declares is answered by the app, and the app
// answers no call that it does not declare.
TEST_F(AppHandlers, EveryDeclaredCallHasAHandlerAndEveryHandlerADeclaration) {
    std::set<std::string> declared;
    for (const auto& declaration : link::declarations()) {
        if (declaration.direction != link::Direction::pageToApp) continue;
        declared.insert(declaration.name);
        EXPECT_TRUE(server_.handles(declaration.name)) << declaration.name << " has no handler";
    }
    for (const auto& name : server_.names()) EXPECT_TRUE(declared.count(name)) << name << " is not declared";
}

// A peer may send anything: for every declared call, arguments that are no
// object, a required one left out and any one of another type get an error
// reply, never a default in its place, and reach no handler.
TEST_F(AppHandlers, MalformedArgumentsGetAnErrorReply) {
    result("menu.main", json::object());  // the app's own menus exist
    for (const auto& declaration : link::declarations()) {
        if (declaration.direction != link::Direction::pageToApp) continue;
        const std::string& name = declaration.name;
        for (const char* text : {"[]", "null", "7", "\"text\"", "not json"})
            EXPECT_FALSE(server_.answer(name, text, kPage).ok) << name << " " << text;
        // Well-typed arguments, each of which is then left out or mistyped.
        json fitting = json::object();
        for (const auto& argument : declaration.arguments) fitting[argument.key] = fittingValue(argument.type);
        for (const auto& argument : declaration.arguments) {
            if (argument.required) {
                json without = fitting;
                without.erase(argument.key);
                EXPECT_FALSE(call(name, without).ok) << name << " without " << argument.key;
            }
            for (const json& wrong : argument.wrongValues) {
                json mistyped = fitting;
                mistyped[argument.key] = wrong;
                const auto answer = call(name, mistyped);
                EXPECT_FALSE(answer.ok) << name << " " << mistyped << " answered " << answer.text;
                EXPECT_NE(answer.text.find(argument.key), std::string::npos) << name << ": " << answer.text;
            }
        }
    }

    // Nothing of the malformed calls reached the desktop's services.
    EXPECT_TRUE(bar_->liveItems().empty());
    EXPECT_FALSE(Pasteboard::general().text());
    EXPECT_FALSE(defaults_->value("x"));
    EXPECT_TRUE(panels_->opened.empty() && panels_->saved.empty());
    // Well-formed calls are still answered.
    EXPECT_EQ(result("window.frame", {{"controller", 999}}), json({{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}));
    EXPECT_EQ(result("defaults.set", {{"key", "k"}, {"value", nullptr}}), json({{"entries", {{"k", nullptr}}}, {"serial", 1}}));
    EXPECT_EQ(result("statusBar.setTitle", {{"item", 999}, {"title", "T"}}), false);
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
