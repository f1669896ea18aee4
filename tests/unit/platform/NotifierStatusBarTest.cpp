#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "TestEnvironment.h"
#include "platform/gtk/NotifierStatusBar.h"

using namespace quillon;

namespace {

// A panel's view of this process's items, over a connection of its own: the
// calls are asynchronous, since the items answer on this thread's main loop.
class Panel {
public:
    Panel() {
        // Held, so that the items find the same connection.
        items_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!items_) return;
        service_ = g_dbus_connection_get_unique_name(items_);
        connection_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~Panel() {
        if (connection_) g_object_unref(connection_);
        if (items_) g_object_unref(items_);
    }
    bool ready() const { return connection_ != nullptr; }

    // The path of the item made last: items are numbered in the order made.
    std::string newestItem() {
        std::string newest;
        for (int number = 1;; ++number) {
            const std::string path = "/StatusNotifierItem/" + std::to_string(number);
            GVariant* value = get(path, "Id");
            if (!value) return newest;
            g_variant_unref(value);
            newest = path;
        }
    }

    std::string text(const std::string& item, const char* property) {
        GVariant* value = get(item, property);
        std::string text = value ? g_variant_get_string(value, nullptr) : "(none)";
        if (value) g_variant_unref(value);
        return text;
    }
    bool flag(const std::string& item, const char* property) {
        GVariant* value = get(item, property);
        const bool flag = value && g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        return flag;
    }
    void activate(const std::string& item) {
        if (GVariant* reply = call(item, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)))
            g_variant_unref(reply);
    }

private:
    GVariant* get(const std::string& item, const char* property) {
        GVariant* reply = call(item, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
        if (!reply) return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
    GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
        struct Answer { GVariant* reply = nullptr; bool done = false; } answer;
        g_dbus_connection_call(connection_, service_.c_str(), path.c_str(), interface, method, parameters, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                               [](GObject* source, GAsyncResult* result, gpointer data) {
                                   auto* answer = static_cast<Answer*>(data);
                                   answer->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                                   answer->done = true;
                               }, &answer);
        while (!answer.done) g_main_context_iteration(nullptr, TRUE);
        return answer.reply;
    }

    GDBusConnection* items_ = nullptr;
    std::string service_;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace

// Needs the test session's bus and display; elsewhere the test is skipped.
TEST(NotifierStatusBar, AnItemPublishesItsImagesLabelAndClicks) {
    Panel panel;
    if (!gtk_init_check(nullptr, nullptr) || !panel.ready()) {
        if (std::getenv("QUILLON_TEST_SESSION")) FAIL() << "no display or session bus in the test session";
        GTEST_SKIP() << "no display or session bus";
    }
    test::TempEnvironment env;
    const auto icon = env.root() / "tray.svg";
    test::writeFile(icon, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"/>");
    const auto notAnImage = env.root() / "notes.png";
    test::writeFile(notAnImage, "no image here");
    const auto other = env.root() / "other/tray.svg";
    test::writeFile(other, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"/>");

    gtk::NotifierStatusBar bar("quillon-test");
    auto item = bar.statusItemWithLength(StatusBar::kVariableLength);
    const std::string path = panel.newestItem();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(panel.text(path, "Id"), "quillon-test");
    EXPECT_EQ(panel.text(path, "Status"), "Active");

    item->setImage(icon, false);
    item->setAlternateImage(other);
    EXPECT_EQ(panel.text(path, "IconName"), "tray");
    // Another file of the same name gets a name of its own beside the image.
    EXPECT_EQ(panel.text(path, "AttentionIconName"), "tray-2");
    const std::filesystem::path themePath = panel.text(path, "IconThemePath");
    EXPECT_TRUE(std::filesystem::equivalent(themePath / "tray.svg", icon));
    EXPECT_TRUE(std::filesystem::equivalent(themePath / "tray-2.svg", other));
    item->setImage(notAnImage, false);
    EXPECT_EQ(panel.text(path, "IconName"), "");

    item->setTitle("Online", 10);
    EXPECT_EQ(panel.text(path, "XAyatanaLabel"), "Online");
    EXPECT_EQ(panel.text(path, "Title"), "Online");

    // Without an action a click opens the (empty) menu; with one it runs it.
    EXPECT_TRUE(panel.flag(path, "ItemIsMenu"));
    int clicks = 0;
    item->setAction([&] { ++clicks; });
    EXPECT_FALSE(panel.flag(path, "ItemIsMenu"));
    panel.activate(path);
    EXPECT_EQ(clicks, 1);
    // A menu takes the click over.
    item->setMenu({{"Quit", "", [] {}}});
    EXPECT_TRUE(panel.flag(path, "ItemIsMenu"));
    panel.activate(path);
    EXPECT_EQ(clicks, 1);

    // Let go: the item leaves the bus, with its icon folder.
    item.reset();
    EXPECT_EQ(panel.text(path, "Status"), "(none)");
    EXPECT_FALSE(std::filesystem::exists(themePath));
}

// The icon folders that a start removes: those of this user's runs that have
// ended, named by process id and start time; nothing else.
TEST(NotifierStatusBar, LeftoverIconFoldersOfEndedRunsAreRemoved) {
    namespace fs = std::filesystem;
    test::TempEnvironment env;
    const fs::path runtime = env.root() / "runtime-folder";
    const std::string stat = test::readFile("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string start;
    for (int field = 3; field <= 22; ++field) fields >> start;  // field 22: the start time
    const std::string self = std::to_string(::getpid());
    const std::string endedRun = "quillon-icons-" + self + "-" + std::to_string(std::stoull(start) + 1) + "-Aaaaaa";

    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {endedRun, true},                                                // the id is another process's now
        {"quillon-icons-2147483000-5-Bbbbbb", true},                     // no process has the id
        {"quillon-icons-" + self + "-" + start + "-Cccccc", false},      // a running instance's
        {"quillon-icons-Dddddd", false},                                 // no run named
        {"quillon-icons-12-x-Eeeeee", false},
        {"quillon-icons--5-Ffffff", false},
        {"other-2147483000-5-Gggggg", false},
    };
    for (const Case& c : cases) fs::create_directories(runtime / c.name / "sub");
    // A link named like an ended run, and a file: neither is a folder of ours.
    fs::create_directories(env.root() / "elsewhere");
    fs::create_directory_symlink(env.root() / "elsewhere", runtime / "quillon-icons-2147483001-5-Link00");
    test::writeFile(runtime / "quillon-icons-2147483002-5-File00", "");

    gtk::NotifierStatusBar::IconFolders::removeLeftovers(runtime.string());
    for (const Case& c : cases) EXPECT_EQ(fs::exists(runtime / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(runtime / "quillon-icons-2147483001-5-Link00"));
    EXPECT_TRUE(fs::is_directory(env.root() / "elsewhere"));
    EXPECT_TRUE(fs::exists(runtime / "quillon-icons-2147483002-5-File00"));
}
