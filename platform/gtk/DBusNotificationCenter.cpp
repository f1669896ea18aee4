/*
 * Sends notifications to the desktop's notification service over the session bus and keeps its own
 * list of those delivered. The list is keyed by the id the service returns and ordered by the
 * arrival of replies. The bus is opened lazily on first delivery, when the center also subscribes
 * to the ActionInvoked and NotificationClosed signals. Replies and signals then update the list
 * and report delivery or activation. Removing a notification drops it from the list and asks the
 * service to close it.
 */
#include "platform/gtk/DBusNotificationCenter.h"

#include <algorithm>

#include "quillon/core/PathHelper.h"

namespace quillon {
namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Rides with an asynchronous Notify call as its user data; the weak pointer to alive_ tells the
// reply handler whether the center still exists.
struct PendingNotify {
    std::weak_ptr<bool> alive;
    DBusNotificationCenter* center;
    UserNotification notification;
};
}  // namespace

DBusNotificationCenter::DBusNotificationCenter() = default;

DBusNotificationCenter::~DBusNotificationCenter() {
    if (bus_) {
        g_dbus_connection_signal_unsubscribe(bus_, actionSubscription_);
        g_dbus_connection_signal_unsubscribe(bus_, closedSubscription_);
        g_object_unref(bus_);
    }
}

// Connects once; if the session bus cannot be reached, this returns null, the notification is
// dropped, and the next call tries again.
GDBusConnection* DBusNotificationCenter::bus() {
    if (bus_) return bus_;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return nullptr;
    actionSubscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, kService, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
    closedSubscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, kService, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
    return bus_;
}

void DBusNotificationCenter::deliverNotification(const UserNotification& notification) {
    GDBusConnection* connection = bus();
    if (!connection) return;
    std::string body = notification.informativeText;
    // Example: subtitle "A" and text "B" give "A", a newline, then "B"; subtitle "A" alone gives
    // "A".
    if (!notification.subtitle.empty()) body = notification.subtitle + (body.empty() ? "" : "\n" + body);

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // A "default" action with an empty label makes a click on the notification itself invoke an
    // action, which onSignal reports as activation.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!notification.soundName.empty())
        g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(notification.soundName.c_str()));
    // The page's own identifier of the notification travels with it.
    if (notification.userInfo.is_object() && notification.userInfo.value("id", nlohmann::json()).is_string())
        g_variant_builder_add(&hints, "{sv}", "x-quillon-id",
                              g_variant_new_string(notification.userInfo["id"].get<std::string>().c_str()));
    const std::string appName = PathHelper::shared().appName();

    auto* pending = new PendingNotify{alive_, this, notification};
    // Replaces id 0 asks for a new notification, the empty string leaves it without an icon, and
    // expire timeout -1 leaves the duration to the service.
    g_dbus_connection_call(connection, kService, kPath, kService, "Notify",
                           g_variant_new("(susssasa{sv}i)", appName.c_str(), 0u, "", notification.title.c_str(),
                                         body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onNotifyReply, pending);
}

void DBusNotificationCenter::onNotifyReply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNotify> pending(static_cast<PendingNotify*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // The center may have been destroyed while the call was in flight; alive_ died with it, so the
    // reply is dropped.
    if (pending->alive.expired()) return;
    DBusNotificationCenter* self = pending->center;
    UserNotification delivered = std::move(pending->notification);
    delivered.identifier = std::to_string(id);
    self->delivered_[delivered.identifier] = delivered;
    self->order_.push_back(delivered.identifier);
    self->reportDelivered(delivered);
}

void DBusNotificationCenter::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                      GVariant* parameters, gpointer data) {
    auto* self = static_cast<DBusNotificationCenter*>(data);
    guint32 id = 0;
    // Any action the service reports counts as activation; ids not in the list are ignored.
    if (g_str_equal(signal, "ActionInvoked")) {
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto it = self->delivered_.find(std::to_string(id));
        if (it == self->delivered_.end()) return;
        UserNotification activated = it->second;
        self->reportActivated(activated);
    } else {
        // A closed notification leaves the list whatever reason the service gives.
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        const std::string key = std::to_string(id);
        self->delivered_.erase(key);
        std::erase(self->order_, key);
    }
}

std::vector<UserNotification> DBusNotificationCenter::deliveredNotifications() const {
    std::vector<UserNotification> list;
    // delivered_ and order_ change together, so every id in order_ has an entry for at() to find.
    for (const auto& id : order_) list.push_back(delivered_.at(id));
    return list;
}

void DBusNotificationCenter::close(const std::string& identifier) {
    if (!bus_ || identifier.empty()) return;
    g_dbus_connection_call(bus_, kService, kPath, kService, "CloseNotification",
                           g_variant_new("(u)", static_cast<guint32>(std::stoul(identifier))), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void DBusNotificationCenter::removeDeliveredNotification(const UserNotification& notification) {
    if (!delivered_.erase(notification.identifier)) return;
    std::erase(order_, notification.identifier);
    close(notification.identifier);
}

void DBusNotificationCenter::removeAllDeliveredNotifications() {
    // Asks the service to close each notification, then clears the list; the closed signals that
    // follow find nothing left to remove.
    for (const auto& id : order_) close(id);
    delivered_.clear();
    order_.clear();
}

}  // namespace quillon
