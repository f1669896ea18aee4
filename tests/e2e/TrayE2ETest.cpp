// The application end to end: its status item registers with a watcher of the
// tests on the private bus, its two commands work, every normal end takes the
// termination path, and a second start brings the closed window back. The
// page's own items register beside it and their clicks reach the page.
#include <csignal>
#include <map>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "ProgramHarness.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTitle = "QuillonTray";

class TrayE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string problem;
        connection_ = connectWithin(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    10000, problem);
        ASSERT_NE(connection_, nullptr) << "the test's session bus: " << problem;
        const fs::path output = harness_.root() / "watcher.out";
        watcher_.emplace(std::vector<std::string>{fixture("e2e/status_notifier_watcher.py").string(),
                                                  itemLog().string()},
                         output);
        ASSERT_TRUE(waitUntil([&] { return readFile(output).find("ready") != std::string::npos; }, 30000))
            << "the status notifier watcher did not say that it is ready: " << readFile(output);
    }

    void TearDown() override {
        harness_.stop();
        watcher_.reset();
        if (connection_) g_object_unref(connection_);
    }

    fs::path itemLog() const { return harness_.root() / "items.jsonl"; }

    // Every status item registered so far: {"service", "path"}.
    std::vector<json> registrations() const {
        std::vector<json> items;
        const std::string text = readFile(itemLog());
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            items.push_back(json::parse(text.substr(start, end - start)));
        return items;
    }

    GVariant* call(const std::string& service, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters) {
        return g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), interface, method, parameters,
                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }

    std::string itemProperty(const json& item, const char* name) {
        GVariant* reply = call(item["service"], item["path"], "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply) return {};
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

    bool itemFlag(const json& item, const char* name) {
        GVariant* reply = call(item["service"], item["path"], "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply) return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool flag = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return flag;
    }

    // What the panel does on a click on the item.
    void activate(const json& item) {
        GVariant* reply = call(item["service"], item["path"], "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", 0, 0));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

    // The top level of the item's menu as the panel reads it: id and label of each entry.
    std::vector<std::pair<int, std::string>> menuEntries(const json& item) {
        std::vector<std::pair<int, std::string>> entries;
        const std::string menu = itemProperty(item, "Menu");
        if (menu.empty()) return entries;
        GVariant* reply = call(item["service"], menu, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return entries;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* child = g_variant_get_child_value(children, i);
            GVariant* entry = g_variant_get_variant(child);
            gint32 id = 0;
            g_variant_get_child(entry, 0, "i", &id);
            GVariant* properties = g_variant_get_child_value(entry, 1);
            const gchar* label = nullptr;
            g_variant_lookup(properties, "label", "&s", &label);
            entries.emplace_back(id, label ? label : "");
            g_variant_unref(properties);
            g_variant_unref(entry);
            g_variant_unref(child);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return entries;
    }

    void click(const json& item, int id) {
        GVariant* reply = call(item["service"], itemProperty(item, "Menu"), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

    // Starts the program and waits for its status item with the two commands.
    json startProgram() {
        const std::size_t before = registrations().size();
        harness_.start();
        json item;
        EXPECT_TRUE(waitUntil([&] {
            auto items = registrations();
            if (items.size() <= before) return false;
            item = items.back();
            return menuEntries(item).size() == 2;
        }, 30000)) << harness_.output();
        return item;
    }

    ProgramHarness harness_{{{"main", "public/second.html"},
                             {"window", {{"title", kTitle}, {"width", 400}, {"height", 300}}}}};
    std::optional<Child> watcher_;
    GDBusConnection* connection_ = nullptr;
};

TEST_F(TrayE2ETest, TheTrayItemRegistersOnceWithItsIconAndTheTwoCommands) {
    const json item = startProgram();
    ASSERT_FALSE(item.is_null());

    const auto entries = menuEntries(item);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, "显示窗口");
    EXPECT_EQ(entries[1].second, "退出");
    EXPECT_EQ(itemProperty(item, "Status"), "Active");
    // The image is published under a symbolic name, so the panel draws it in its own colours.
    EXPECT_EQ(itemProperty(item, "IconName"), "ic_menu-symbolic");
    EXPECT_TRUE(fs::exists(fs::path(itemProperty(item, "IconThemePath")) / "ic_menu-symbolic.svg"));
    EXPECT_EQ(itemProperty(item, "XAyatanaLabel"), "");
    // Panels name the item by its title: the application's name.
    EXPECT_EQ(itemProperty(item, "Title"), "QuillonTest");
    EXPECT_EQ(registrations().size(), 1u);
}

TEST_F(TrayE2ETest, QuitFromTheMenuAndTheSignalsEndTheProgramThroughItsTerminationPath) {
    for (const std::string way : {"退出", "SIGTERM", "SIGINT"}) {
        const json item = startProgram();
        ASSERT_FALSE(item.is_null()) << way;
        Child* program = harness_.program();
        if (way == "退出") click(item, menuEntries(item)[1].first);
        else kill(program->pid(), way == "SIGTERM" ? SIGTERM : SIGINT);

        // A normal end: the application's shutdown ran and main returned.
        const auto status = program->waitForExit();
        ASSERT_TRUE(status.has_value()) << way;
        EXPECT_TRUE(WIFEXITED(*status)) << way;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << way;
    }
}

TEST_F(TrayE2ETest, ASecondStartAndShowWindowBringTheClosedWindowBack) {
    const json item = startProgram();
    ASSERT_FALSE(item.is_null());
    auto visible = [] { return ProgramHarness::windowsNamed(kTitle); };
    ASSERT_TRUE(waitUntil([&] { return visible().size() == 1; }, 30000)) << harness_.output();

    // Closing the window hides it; the program goes on running.
    ProgramHarness::closeWindow(visible().front());
    ASSERT_TRUE(waitUntil([&] { return visible().empty(); }));
    EXPECT_TRUE(harness_.program()->running());

    Child second({(harness_.bundle() / "bin/quillon").string()}, harness_.root() / "second.out");
    const auto status = second.waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(waitUntil([&] { return visible().size() == 1; })) << harness_.output();
    EXPECT_EQ(registrations().size(), 1u);

    ProgramHarness::closeWindow(visible().front());
    ASSERT_TRUE(waitUntil([&] { return visible().empty(); }));
    click(item, menuEntries(item)[0].first);
    EXPECT_TRUE(waitUntil([&] { return visible().size() == 1; })) << harness_.output();
}

// While the keyring's prompt is open the page waits for the identifier, and
// the rest of the program does not: the window closes, the tray's menu answers
// and brings the window back. The page then gets the keyring's answer.
TEST_F(TrayE2ETest, TheProgramAnswersWhileAKeyringPromptIsOpenAndThePageGetsItsAnswer) {
    harness_.startLockedKeyring("held identifier");
    writeFile(harness_.bundle() / "Resources/public/config.json",
              json({{"main", "public/proxy.html?port=" + std::to_string(harness_.reports().port()) + "&device=1"},
                    {"window", {{"title", kTitle}, {"width", 400}, {"height", 300}}},
                    {"plugins", {{"Quill", "QuillDispatch"}}}})
                  .dump());
    const json item = startProgram();
    ASSERT_FALSE(item.is_null());
    ASSERT_TRUE(waitUntil([&] { return harness_.keyringCalls().find("Prompt\n") != std::string::npos; }, 30000))
        << harness_.keyringCalls() << harness_.output();

    auto visible = [] { return ProgramHarness::windowsNamed(kTitle); };
    ASSERT_TRUE(waitUntil([&] { return visible().size() == 1; }, 30000)) << harness_.output();
    ProgramHarness::closeWindow(visible().front());
    ASSERT_TRUE(waitUntil([&] { return visible().empty(); }));
    const auto entries = menuEntries(item);
    ASSERT_EQ(entries.size(), 2u);
    click(item, entries[0].first);
    EXPECT_TRUE(waitUntil([&] { return visible().size() == 1; })) << harness_.output();
    EXPECT_TRUE(harness_.reports().values("device").empty());

    harness_.answerKeyringPrompt();
    ASSERT_TRUE(harness_.reports().waitFor("device")) << harness_.keyringCalls() << harness_.output();
    EXPECT_EQ(harness_.reports().values("device"), std::vector<json>{"held identifier"});
}

TEST_F(TrayE2ETest, ThePagesStatusItemsRegisterAndTheirClicksReachThePage) {
    writeFile(harness_.bundle() / "Resources/public/config.json",
              json({{"main", "public/status.html?port=" + std::to_string(harness_.reports().port())},
                    {"window", {{"title", kTitle}, {"width", 400}, {"height", 300}}},
                    {"plugins", {{"withCallback", "StatusItem"}, {"plain", "StatusItem"}, {"withMenu", "StatusItem"}}}})
                  .dump());
    harness_.start();
    ASSERT_TRUE(harness_.reports().waitFor("ready", 1, 30000)) << harness_.output();
    EXPECT_EQ(harness_.reports().values("ready").front(), json({"With callback", "Plain", true}));

    // The page's items by their labels, among those still shown; the first
    // item of `withMenu` was replaced and is hidden.
    std::map<std::string, json> shown;
    ASSERT_TRUE(waitUntil([&] {
        shown.clear();
        for (const json& item : registrations())
            if (itemProperty(item, "Status") == "Active") shown[itemProperty(item, "XAyatanaLabel")] = item;
        return shown.size() == 4 && menuEntries(shown["With menu"]).size() == 3;
    }, 30000)) << harness_.output();
    // The application's and four of the page's; the replaced item of
    // `withMenu` registers too when the watcher's answer came before it was replaced.
    EXPECT_GE(registrations().size(), 4u);
    EXPECT_LE(registrations().size(), 5u);
    EXPECT_EQ(shown.count(""), 1u);         // the application's own has no label

    const json& withCallback = shown["With callback"];
    EXPECT_EQ(itemProperty(withCallback, "IconName"), "ic_menu");
    EXPECT_TRUE(fs::exists(fs::path(itemProperty(withCallback, "IconThemePath")) / "ic_menu.svg"));
    EXPECT_FALSE(itemFlag(withCallback, "ItemIsMenu"));
    activate(withCallback);
    ASSERT_TRUE(harness_.reports().waitFor("clicked")) << harness_.output();
    EXPECT_EQ(harness_.reports().values("clicked").front(), "With callback");
    EXPECT_TRUE(harness_.reports().values("event").empty());

    activate(shown["Plain"]);
    ASSERT_TRUE(harness_.reports().waitFor("event")) << harness_.output();
    EXPECT_EQ(harness_.reports().values("event").front(), "statusItemClick");

    const json& withMenu = shown["With menu"];
    EXPECT_TRUE(itemFlag(withMenu, "ItemIsMenu"));
    const auto entries = menuEntries(withMenu);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].second, "Connect");
    // The panel's clicks on the disabled item and on the item with a submenu choose nothing.
    click(withMenu, entries[1].first);
    click(withMenu, entries[2].first);
    click(withMenu, entries[0].first);
    ASSERT_TRUE(harness_.reports().waitFor("chosen")) << harness_.output();
    EXPECT_FALSE(harness_.reports().waitFor("chosen", 2, 1500)) << harness_.reports().all();
    EXPECT_EQ(harness_.reports().values("chosen"), std::vector<json>{"Connect"});
    EXPECT_EQ(harness_.reports().values("event").size(), 1u);
}

TEST_F(TrayE2ETest, AReloadedPageLeavesOnlyItsNewItemInTheTray) {
    writeFile(harness_.bundle() / "Resources/public/config.json",
              json({{"main", "public/status-reload.html?port=" + std::to_string(harness_.reports().port())},
                    {"plugins", {{"tray", "StatusItem"}}}})
                  .dump());
    harness_.start();
    ASSERT_TRUE(harness_.reports().waitFor("loaded", 2, 30000)) << harness_.output();
    auto shown = [&] {
        std::vector<std::string> labels;
        for (const json& item : registrations())
            if (itemProperty(item, "Status") == "Active") labels.push_back(itemProperty(item, "XAyatanaLabel"));
        return labels;
    };
    // The application's item and the second load's.
    EXPECT_TRUE(waitUntil([&] { return shown() == std::vector<std::string>{"", "Load 2"}; }, 10000))
        << ::testing::PrintToString(shown());
}

// A lost link ends the page process: the window gets its start page in a new
// one, whose tray item, menu callback and panel are its own and work; what
// the lost page had (its item, its open panel) is gone, and the loss is
// logged once.
TEST_F(TrayE2ETest, ALostLinkGivesThePageAFreshStartWithWorkingObjects) {
    writeFile(harness_.bundle() / "Resources/public/config.json",
              json({{"main", "public/lost.html?port=" + std::to_string(harness_.reports().port())},
                    {"window", {{"title", kTitle}, {"width", 400}, {"height", 300}}},
                    {"plugins", {{"tray", "StatusItem"}, {"panels", "Dialog"}}}})
                  .dump());
    harness_.captureSystemLog();
    harness_.start();
    ASSERT_TRUE(harness_.reports().waitFor("ready", 1, 30000)) << harness_.output();
    // The page's item with its menu, and its panel up.
    auto pageItems = [&] {
        std::vector<json> found;
        for (const json& item : registrations())
            if (itemProperty(item, "Status") == "Active" && itemProperty(item, "XAyatanaLabel") == "Linked")
                found.push_back(item);
        return found;
    };
    json before;
    ASSERT_TRUE(waitUntil([&] {
        auto items = pageItems();
        if (items.size() != 1 || menuEntries(items.front()).size() != 1) return false;
        before = items.front();
        return true;
    }, 30000)) << harness_.output();
    auto panels = [] { return ProgramHarness::windowsNamed("Open File"); };
    ASSERT_TRUE(waitUntil([&] { return panels().size() == 1; }, 30000)) << harness_.output();
    const std::string lostPanel = panels().front();

    ASSERT_EQ(harness_.breakPageLinks(), 1);

    // The window's start page again, in a new page process.
    ASSERT_TRUE(harness_.reports().waitFor("ready", 2, 30000)) << harness_.output();
    const json fresh = harness_.reports().values("ready")[1];
    ASSERT_NE(fresh, harness_.reports().values("ready")[0]);
    // One item of the page, the new one, and its menu's callback reaches the new page.
    json after;
    ASSERT_TRUE(waitUntil([&] {
        auto items = pageItems();
        if (items.size() != 1 || items.front() == before || menuEntries(items.front()).size() != 1) return false;
        after = items.front();
        return true;
    }, 30000)) << ::testing::PrintToString(registrations());
    click(after, menuEntries(after).front().first);
    ASSERT_TRUE(harness_.reports().waitFor("chosen")) << harness_.output();
    EXPECT_EQ(harness_.reports().values("chosen"), std::vector<json>{fresh});
    // The lost page's panel was closed; the new page's is up.
    EXPECT_TRUE(waitUntil([&] {
        auto open = panels();
        return open.size() == 1 && open.front() != lostPanel;
    })) << ::testing::PrintToString(panels());
    EXPECT_TRUE(harness_.reports().values("panel").empty());

    EXPECT_TRUE(harness_.program()->running());
    const std::string log = readFile(harness_.systemLog());
    std::size_t losses = 0;
    for (std::size_t at = 0; (at = log.find("The link to the app was lost", at)) != std::string::npos; ++at) ++losses;
    EXPECT_EQ(losses, 1u) << log;
}

}  // namespace
}  // namespace quillon::test
