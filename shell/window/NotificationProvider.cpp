/*
 * Mirrors a page's web notifications in the desktop notification center, keeping under each
 * identifier's key a reference to the WebKit notification and the UserNotification delivered for
 * it. showNotification takes the reference, connects "closed" and delivers. A close or cancel
 * withdraws the delivered copy, then notificationDestroyed drops the reference and both entries. A
 * click comes back through didActivateNotification, which finds the WebKit notification by the key
 * in the user information.
 */
#include "shell/window/NotificationProvider.h"

#include "quillon/core/Format.h"

namespace quillon {

NotificationProvider::NotificationProvider() : notificationCenter_(NotificationCenter::defaultCenter()) {
    notificationCenter_.setDelegate(this);
    notificationCenter_.addObserver(this);
}

NotificationProvider::~NotificationProvider() {
    notificationCenter_.removeObserver(this);
    // Another provider may have become the delegate since; only this one's own registration is
    // cleared.
    if (notificationCenter_.delegate() == this) notificationCenter_.setDelegate(nullptr);
    for (auto& [key, notification] : webNotifications_) {
        // Disconnecting first means a later "closed" signal can no longer reach this destroyed
        // provider.
        g_signal_handlers_disconnect_by_data(notification, this);
        g_object_unref(notification);
    }
}

std::string NotificationProvider::notificationKey(guint64 identifier) {
    // Identifier 42 gives "42"; the same text is stored in userInfo so a click can be traced back.
    return formatString("%lld", {static_cast<long long>(identifier)});
}

void NotificationProvider::showNotification(WebKitNotification* notification) {
    const std::string key = notificationKey(webkit_notification_get_id(notification));
    UserNotification user;
    user.title = webkit_notification_get_title(notification) ?: "";
    user.informativeText = webkit_notification_get_body(notification) ?: "";
    user.userInfo = {{"webNotification", key}};
    user.soundName = "digit";

    // Showing an identifier again replaces its entry: the old handler and reference go first,
    // leaving one of each per key.
    if (auto it = webNotifications_.find(key); it != webNotifications_.end()) {
        g_signal_handlers_disconnect_by_data(it->second, this);
        g_object_unref(it->second);
    }
    webNotifications_[key] = WEBKIT_NOTIFICATION(g_object_ref(notification));
    userNotifications_[key] = user;
    g_signal_connect(notification, "closed", G_CALLBACK(onClosed), this);
    notificationCenter_.deliverNotification(user);
}

void NotificationProvider::onClosed(WebKitNotification* notification, gpointer data) {
    static_cast<NotificationProvider*>(data)->cancelNotification(notification);
}

void NotificationProvider::cancelNotification(WebKitNotification* notification) {
    const std::string key = notificationKey(webkit_notification_get_id(notification));
    auto user = userNotifications_.find(key);
    // The center knows the notification by the identifier it gave on delivery.
    if (user != userNotifications_.end())
        for (const auto& delivered : notificationCenter_.deliveredNotifications())
            if (delivered.userInfo.value("webNotification", "") == key)
                notificationCenter_.removeDeliveredNotification(delivered);
    // Runs even when nothing was delivered, so the reference and handler are still released.
    notificationDestroyed(webkit_notification_get_id(notification));
}

void NotificationProvider::notificationDestroyed(guint64 identifier) {
    const std::string key = notificationKey(identifier);
    if (auto it = webNotifications_.find(key); it != webNotifications_.end()) {
        g_signal_handlers_disconnect_by_data(it->second, this);
        g_object_unref(it->second);
        webNotifications_.erase(it);
    }
    userNotifications_.erase(key);
}

// Only the center is emptied; the maps keep their references until each notification is destroyed
// or the provider goes.
void NotificationProvider::clearNotifications() { notificationCenter_.removeAllDeliveredNotifications(); }

WebKitNotification* NotificationProvider::webNotificationFor(const UserNotification& notification) const {
    // A missing or non-string key, or one already destroyed, gives null, and the click is ignored.
    if (!notification.userInfo.is_object()) return nullptr;
    auto key = notification.userInfo.find("webNotification");
    if (key == notification.userInfo.end() || !key->is_string()) return nullptr;
    auto it = webNotifications_.find(key->get<std::string>());
    return it == webNotifications_.end() ? nullptr : it->second;
}

void NotificationProvider::didDeliverNotification(NotificationCenter&, const UserNotification&) {
    // WebKit fires the page's show event itself once the notification is taken.
}

void NotificationProvider::didActivateNotification(NotificationCenter&, const UserNotification& notification) {
    if (WebKitNotification* web = webNotificationFor(notification)) webkit_notification_clicked(web);
}

}  // namespace quillon
