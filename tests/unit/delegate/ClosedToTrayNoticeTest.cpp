/*
 * Checks the notice shown when the window is closed but the program keeps running. The first
 * windowClosed delivers one notification worded with the bundle's name and stores true under the
 * notice's defaults key. A second call finds that flag and delivers nothing. An in-memory store
 * stands in for the standard defaults and is reset to null at the end.
 */
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "app/delegate/ClosedToTrayNotice.h"
#include "platform/DefaultsStore.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/MemoryDefaultsStore.h"

namespace quillon {
namespace {

// The first close ever says that the program still runs; later ones, also of
// later runs (the same defaults), say nothing.
TEST(ClosedToTrayNotice, TheFirstCloseEverSaysThatTheProgramStillRuns) {
    test::TempEnvironment env;
    test::TestBundle bundle{env.root()};
    auto defaults = std::make_shared<MemoryDefaultsStore>();
    DefaultsStore::setStandard(defaults);
    auto center = std::make_shared<FakeNotificationCenter>();
    NotificationCenter::setDefaultCenter(center);

    ClosedToTrayNotice::windowClosed();
    ASSERT_EQ(center->deliveredNotifications().size(), 1u);
    const UserNotification shown = center->deliveredNotifications().front();
    EXPECT_EQ(shown.title, "QuillonTest 仍在运行");
    EXPECT_EQ(shown.informativeText, "窗口已关闭，QuillonTest 在后台继续运行。点击托盘中 QuillonTest 图标的“显示窗口”"
                                     "可回到窗口，点击“退出”结束程序。");
    EXPECT_EQ(defaults->value(ClosedToTrayNotice::kDefaultsKey), nlohmann::json(true));

    ClosedToTrayNotice::windowClosed();
    EXPECT_EQ(center->deliveredNotifications().size(), 1u);
    DefaultsStore::setStandard(nullptr);
}

}  // namespace
}  // namespace quillon
