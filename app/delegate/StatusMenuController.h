#pragma once

#include <memory>

#include "platform/StatusBar.h"

namespace quillon {

// The application's one item in the desktop's status area, with its menu
// "显示窗口" (bring the window back) and "退出" (quit).
class StatusMenuController {
public:
    static constexpr const char* kShowWindowTitle = "显示窗口";
    static constexpr const char* kQuitTitle = "退出";

    static StatusMenuController& shared();

    // Builds a new status item with its menu and keeps it, dropping the one
    // kept before.
    void setupMenu();
    // Menu action: ends the application through its normal termination path.
    void quitApplication();
    // Menu action: activates the application and orders its first window front.
    void showWindow();

    std::shared_ptr<StatusBarItem> item() const { return item_; }

private:
    StatusMenuController() = default;
    std::shared_ptr<StatusBarItem> item_;
};

}  // namespace quillon
