#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/StatusBar.h"
#include "quillon/script/ManagedValue.h"
#include "shell/page/Command.h"

namespace quillon {

// `StatusItem`: an item of the page's own in the desktop's status area, with
// a title, an image and an alternate image from the application's resources,
// and either a callback for clicks or a menu made with `Menu`. One object
// holds at most one item; it stays as long as the object does.
class StatusItem : public Command {
public:
    explicit StatusItem(const std::shared_ptr<WindowControllerHandle>& windowController);

    static void describe(script::ClassBuilder<StatusItem>& c) {
        c.name("StatusItem");
        c.method("createItem:callback:", &StatusItem::createItem, "create");
        c.property("menu", &StatusItem::menu, &StatusItem::setMenu);
        c.property("title", &StatusItem::title, &StatusItem::setTitle);
    }

    // Options {"title", "titleFontSize", "image", "alternateImage"}, all optional.
    void createItem(const script::Value& options, const script::Value& callback);
    script::Value menu() const { return menu_.value(); }
    // Attaches the menu of a `Menu` wrapper; any other value leaves the item without one.
    void setMenu(const script::Value& menu);
    std::optional<std::string> title() const { return title_; }
    // Undefined and null leave the title as it is.
    void setTitle(const script::Value& title);
    // The item's action: the callback, or else "statusItemClick" on the document.
    void itemClicked();
    // The page is gone: its item leaves the status area.
    void scriptContextRetired() override { statusItem_.reset(); }

    const std::shared_ptr<StatusBarItem>& statusItem() const { return statusItem_; }
    script::Value callback() const { return callback_.value(); }
    void setCallback(const script::Value& callback) { callback_ = callback; }
    std::optional<double> titleFontSize() const { return titleFontSize_; }
    void setTitleFontSize(std::optional<double> size) { titleFontSize_ = size; }

private:
    script::ManagedValue menu_;
    std::optional<std::string> title_;
    std::shared_ptr<StatusBarItem> statusItem_;
    script::ManagedValue callback_;
    std::optional<double> titleFontSize_;
};

}  // namespace quillon
