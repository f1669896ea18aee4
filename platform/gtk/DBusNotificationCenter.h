#pragma once

#include <map>

#include <gio/gio.h>

#include "platform/NotificationCenter.h"

namespace quillon {

// The desktop's notification service (org.freedesktop.Notifications on the
// session bus). It keeps the list of delivered notifications itself: a
// notification is delivered once the service has taken it, and leaves the list
// when it is removed or the service reports it closed.
class DBusNotificationCenter : public NotificationCenter {
public:
    DBusNotificationCenter();
    ~DBusNotificationCenter() override;

    void deliverNotification(const UserNotification& notification) override;
    std::vector<UserNotification> deliveredNotifications() const override;
    void removeDeliveredNotification(const UserNotification& notification) override;
    void removeAllDeliveredNotifications() override;

private:
    GDBusConnection* bus();
    static void onNotifyReply(GObject* source, GAsyncResult* result, gpointer data);
    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                         GVariant* parameters, gpointer data);
    void close(const std::string& identifier);

    GDBusConnection* bus_ = nullptr;
    guint actionSubscription_ = 0;
    guint closedSubscription_ = 0;
    std::map<std::string, UserNotification> delivered_;  // by the service's id
    std::vector<std::string> order_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillon
