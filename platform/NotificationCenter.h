#pragma once

#include <algorithm>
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
// those still shown, and reports to one delegate at a time, and to every
// observer whoever the delegate is.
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
    // Observers hear the same reports as the delegate (once, also while one
    // of them is the delegate): the shell's web-notification providers, whose
    // notifications' clicks belong to their pages. Not owned; each removes
    // itself when it goes.
    void addObserver(NotificationCenterDelegate* observer) { observers_.push_back(observer); }
    void removeObserver(NotificationCenterDelegate* observer) { std::erase(observers_, observer); }

    // The process's center: the desktop's in the app process, set at start.
    static NotificationCenter& defaultCenter();
    static void setDefaultCenter(std::shared_ptr<NotificationCenter> center);

protected:
    // The center's reports, to the delegate and the observers.
    void reportDelivered(const UserNotification& notification) {
        for (auto* listener : listeners()) listener->didDeliverNotification(*this, notification);
    }
    void reportActivated(const UserNotification& notification) {
        for (auto* listener : listeners()) listener->didActivateNotification(*this, notification);
    }

private:
    std::vector<NotificationCenterDelegate*> listeners() const {
        std::vector<NotificationCenterDelegate*> all;
        if (delegate_) all.push_back(delegate_);
        for (auto* observer : observers_)
            if (observer != delegate_) all.push_back(observer);
        return all;
    }

    NotificationCenterDelegate* delegate_ = nullptr;
    std::vector<NotificationCenterDelegate*> observers_;
};

}  // namespace quillon
