#pragma once

#include <cstdint>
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
class StatusBarItem {
public:
    virtual ~StatusBarItem() = default;
    // The item's image; a template image is drawn in the panel's own colours.
    // None leaves the item without an image.
    virtual void setImage(const std::optional<std::filesystem::path>& image, bool isTemplate) = 0;
    // The image that the item shows when it asks for attention; none: no such image.
    virtual void setAlternateImage(const std::optional<std::filesystem::path>& image) = 0;
    // The text beside the image, in the font of that size (0: the panel's
    // standard size). Panels draw it in their own font.
    virtual void setTitle(const std::string& title, double fontSize) = 0;
    // The menu that a click on the item opens, its commands in order.
    virtual void setMenu(std::vector<StatusMenuItem> items) = 0;
    // One of the menus that pages make (`Menu`), by its id, in place of the
    // menu above; 0 or an unknown id leaves the item without a menu.
    virtual void attachMenu(std::uint64_t menuId) = 0;
    // What a click on an item without a menu does; with a menu, or with no
    // action, the click opens the menu.
    virtual void setAction(std::function<void()> action) = 0;
};

// The desktop's status area.
class StatusBar {
public:
    static constexpr double kVariableLength = -1.0;

    virtual ~StatusBar() = default;
    virtual std::shared_ptr<StatusBarItem> statusItemWithLength(double length) = 0;

    // The process's status area: the desktop's in the app process, the app's
    // over the link in a page process, set at start (ServiceNotSet before).
    static StatusBar& system();
    static void setSystem(std::shared_ptr<StatusBar> statusBar);
};

}  // namespace quillon
