#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillon {

// A user notification as the desktop shows it.
struct UserNotification {
    std::string identifier;       // set by the center when delivered
    std::string title;
    std::string subtitle;
    std::string informativeText;
    std::string soundName;
    nlohmann::json userInfo = nlohmann::json::object();
};

class NotificationCenter;

// Receives the center's reports; only the center's current delegate does.
class NotificationCenterDelegate {
public:
    virtual ~NotificationCenterDelegate() = default;
    virtual void didDeliverNotification(NotificationCenter&, const UserNotification&) {}
    virtual void didActivateNotification(NotificationCenter&, const UserNotification&) {}
};

// The desktop's notification center: delivers notifications, keeps the list of
// those still shown, and reports to one delegate at a time.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    virtual void deliverNotification(const UserNotification& notification) = 0;
    virtual std::vector<UserNotification> deliveredNotifications() const = 0;
    virtual void removeDeliveredNotification(const UserNotification& notification) = 0;
    virtual void removeAllDeliveredNotifications() = 0;

    // The delegate is not owned; it clears itself when it goes.
    NotificationCenterDelegate* delegate() const { return delegate_; }
    void setDelegate(NotificationCenterDelegate* delegate) { delegate_ = delegate; }

    // The process's center: the desktop's in the app process, set at start.
    static NotificationCenter& defaultCenter();
    static void setDefaultCenter(std::shared_ptr<NotificationCenter> center);

private:
    NotificationCenterDelegate* delegate_ = nullptr;
};

}  // namespace quillon
