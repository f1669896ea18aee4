/*
 * Keeps delivered notifications in a list and numbers them itself: each delivery gets the next
 * identifier ("1", "2" and so on) in place of the one it came with, and is reported delivered
 * before deliverNotification returns. Removal matches on identifier only; activate() lets a test
 * play a click on a notification.
 */
#pragma once

#include <algorithm>

#include "platform/NotificationCenter.h"

namespace quillon {

// A center that keeps what it is given and reports delivery at once; tests
// drive activation with activate().
class FakeNotificationCenter : public NotificationCenter {
public:
    void deliverNotification(const UserNotification& notification) override {
        UserNotification delivered = notification;
        delivered.identifier = std::to_string(++lastIdentifier_);
        delivered_.push_back(delivered);
        reportDelivered(delivered);
    }
    std::vector<UserNotification> deliveredNotifications() const override { return delivered_; }
    void removeDeliveredNotification(const UserNotification& notification) override {
        std::erase_if(delivered_, [&](const UserNotification& n) { return n.identifier == notification.identifier; });
    }
    void removeAllDeliveredNotifications() override { delivered_.clear(); }

    void activate(const UserNotification& notification) { reportActivated(notification); }

private:
    std::vector<UserNotification> delivered_;
    unsigned lastIdentifier_ = 0;
};

}  // namespace quillon
