/*
 * On every close of the main window, delivers a notice that the program keeps running, but only
 * once: a flag in the defaults records that it went out.
 */
#include "app/delegate/ClosedToTrayNotice.h"

#include "platform/DefaultsStore.h"
#include "platform/NotificationCenter.h"
#include "quillon/core/PathHelper.h"

namespace quillon {

void ClosedToTrayNotice::windowClosed() {
    DefaultsStore& defaults = DefaultsStore::standard();
    // Only a stored true counts as shown; a missing, non-boolean or false value lets it through.
    // The flag is set before delivery, so a later close never repeats it.
    if (auto shown = defaults.value(kDefaultsKey); shown && shown->is_boolean() && shown->get<bool>()) return;
    defaults.setValue(kDefaultsKey, true);
    const std::string name = PathHelper::shared().appName();
    UserNotification notification;
    notification.title = name + " 仍在运行";
    notification.informativeText = "窗口已关闭，" + name + " 在后台继续运行。点击托盘中 " + name +
                                   " 图标的“显示窗口”可回到窗口，点击“退出”结束程序。";
    NotificationCenter::defaultCenter().deliverNotification(notification);
}

}  // namespace quillon
