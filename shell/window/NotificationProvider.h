#pragma once

#include <map>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/NotificationCenter.h"

namespace quillon {

// Turns the page's web notifications into the desktop's notifications and
// relays the user's click back to the page. Each new provider makes itself
// the notification center's delegate, and observes the center besides: a
// click reaches the notification's own page whoever the delegate is.
class NotificationProvider : public NotificationCenterDelegate {
public:
    NotificationProvider();
    ~NotificationProvider() override;
    NotificationProvider(const NotificationProvider&) = delete;
    NotificationProvider& operator=(const NotificationProvider&) = delete;

    // The key of a web notification: its identifier as "%lld".
    static std::string notificationKey(guint64 identifier);

    void showNotification(WebKitNotification* notification);
    // The page withdrew the notification.
    void cancelNotification(WebKitNotification* notification);
    void notificationDestroyed(guint64 identifier);
    // Removes every delivered notification of the application.
    void clearNotifications();

    void didDeliverNotification(NotificationCenter&, const UserNotification&) override;
    void didActivateNotification(NotificationCenter&, const UserNotification&) override;

    std::size_t count() const { return webNotifications_.size(); }

private:
    static void onClosed(WebKitNotification* notification, gpointer self);
    WebKitNotification* webNotificationFor(const UserNotification& notification) const;

    std::map<std::string, UserNotification> userNotifications_;
    std::map<std::string, WebKitNotification*> webNotifications_;
    NotificationCenter& notificationCenter_;
};

}  // namespace quillon
