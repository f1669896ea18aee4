/*
 * Checks that notifications posted from decoded options reach a fake notification center with
 * their fields, a sound only when asked, and their id in userInfo, and that withdrawal by id or by
 * "*" returns the ids it removed.
 */
#include <gtest/gtest.h>

#include "platform/fake/FakeNotificationCenter.h"
#include "shell/window/ObjectHost.h"

using namespace quillon;
using nlohmann::json;

TEST(UserNotifications, PostedWithTheirIdAndSoundAndWithdrawnByIdOrAll) {
    auto center = std::make_shared<FakeNotificationCenter>();
    NotificationCenter::setDefaultCenter(center);
    auto post = [](const json& options) { postUserNotification(link::decode<link::NotificationsPost>(options)); };
    post({{"id", "a"}, {"title", "T"}, {"content", "C"}, {"subtitle", "S"}, {"sound", true}});
    // Reusing id "a" keeps both entries, so withdrawing "a" later returns it twice.
    post({{"id", "a"}, {"title", "again"}, {"sound", false}});
    post({{"id", 7}, {"title", "number"}});
    center->deliverNotification(UserNotification{});  // a web notification: no "id"

    auto delivered = center->deliveredNotifications();
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[0].title, "T");
    EXPECT_EQ(delivered[0].informativeText, "C");
    EXPECT_EQ(delivered[0].subtitle, "S");
    EXPECT_EQ(delivered[0].userInfo, json({{"id", "a"}}));
    EXPECT_FALSE(delivered[0].soundName.empty());
    EXPECT_TRUE(delivered[1].soundName.empty());

    // The stored id 7 is a number, so the text "7" matches nothing.
    EXPECT_EQ(withdrawUserNotifications("7"), json::array());  // a number is no text
    EXPECT_EQ(withdrawUserNotifications("a"), json({"a", "a"}));
    EXPECT_EQ(center->deliveredNotifications().size(), 2u);
    // "*" removes everything left, reporting the id-less web notification as null.
    EXPECT_EQ(withdrawUserNotifications("*"), json({7, nullptr}));
    EXPECT_TRUE(center->deliveredNotifications().empty());
    NotificationCenter::setDefaultCenter(nullptr);
}
