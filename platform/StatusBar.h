#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// One command of a status item's menu.
struct StatusMenuItem {
    std::string title;
    std::string keyEquivalent;
    std::function<void()> action;
};

// An item in the desktop's status area (the tray). It stays there as long as
// something holds it.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // The item's image; a template image is drawn in the panel's own colours.
    // None leaves the item without an image.
    virtual void setImage(const std::optional<std::filesystem::path>& image, bool isTemplate) = 0;
    // The menu that a click on the item opens, its commands in order.
    virtual void setMenu(std::vector<StatusMenuItem> items) = 0;
};

// The desktop's status area.
class StatusBar {
public:
    static constexpr double kVariableLength = -1.0;

    virtual ~StatusBar() = default;
    virtual std::shared_ptr<StatusItem> statusItemWithLength(double length) = 0;

    // The process's status area: the desktop's in the app process, set at
    // start; until then an in-memory one that shows nothing.
    static StatusBar& system();
    static void setSystem(std::shared_ptr<StatusBar> statusBar);
};

}  // namespace quillon
