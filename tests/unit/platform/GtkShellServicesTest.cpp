#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk/GtkShellServices.h"

using namespace quillon;

namespace {

// Needs the test session's display and bus; elsewhere the tests are skipped.
bool haveSession() {
    if (gtk_init_check(nullptr, nullptr) && std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
    if (std::getenv("QUILLON_TEST_SESSION")) ADD_FAILURE() << "no display or session bus in the test session";
    return false;
}

struct Update {
    std::string app;
    gint64 count = -1;
    bool visible = false;
};

}  // namespace

TEST(LauncherEntryDockTile, ANumericBadgeIsPublishedAsTheLauncherCount) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    // The dock's side: a connection of its own that hears the updates.
    GDBusConnection* dock = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(dock, nullptr);
    std::vector<Update> updates;
    const guint subscription = g_dbus_connection_signal_subscribe(
        dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
            Update update;
            const gchar* app = nullptr;
            GVariant* properties = nullptr;
            g_variant_get(parameters, "(&s@a{sv})", &app, &properties);
            update.app = app;
            gboolean visible = FALSE;
            g_variant_lookup(properties, "count", "x", &update.count);
            g_variant_lookup(properties, "count-visible", "b", &visible);
            update.visible = visible;
            g_variant_unref(properties);
            static_cast<std::vector<Update>*>(data)->push_back(update);
        }, &updates, nullptr);
    // A round trip, so that the bus knows of the subscription before anything is sent.
    g_variant_unref(g_dbus_connection_call_sync(dock, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));

    gtk::LauncherEntryDockTile tile("org.example.Quillon.desktop");
    const struct {
        std::optional<std::string> label;
        gint64 count;
        bool visible;
    } cases[] = {{"7", 7, true}, {"new", 0, false}, {"12 ", 0, false}, {std::nullopt, 0, false}};
    for (const auto& c : cases) tile.setBadgeLabel(c.label);
    EXPECT_EQ(tile.badgeLabel(), std::nullopt);

    for (int i = 0; i < 500 && updates.size() < std::size(cases); ++i) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    ASSERT_EQ(updates.size(), std::size(cases));
    for (std::size_t i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i].app, "application://org.example.Quillon.desktop");
        EXPECT_EQ(updates[i].count, cases[i].count) << i;
        EXPECT_EQ(updates[i].visible, cases[i].visible) << i;
    }
    g_dbus_connection_signal_unsubscribe(dock, subscription);
    g_object_unref(dock);
}

TEST(GtkPasteboard, TextGoesToTheDesktopClipboardAndComesBack) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    gtk::GtkPasteboard pasteboard;
    pasteboard.setText("Ünïcode 文本");
    EXPECT_EQ(pasteboard.text(), "Ünïcode 文本");
    // No text leaves an empty one.
    pasteboard.setText(std::nullopt);
    EXPECT_EQ(pasteboard.text(), "");
}
