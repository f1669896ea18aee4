#pragma once

#include <string>

#include "platform/StatusBar.h"

namespace quillon::gtk {

// The desktop's status area: each item is a StatusNotifierItem whose menu is
// published over D-Bus (ayatana application indicators).
class AppIndicatorStatusBar : public StatusBar {
public:
    // Items are named after the identifier (the first one exactly).
    explicit AppIndicatorStatusBar(std::string identifier);
    std::shared_ptr<StatusItem> statusItemWithLength(double length) override;

private:
    std::string identifier_;
    unsigned made_ = 0;
};

}  // namespace quillon::gtk
