#pragma once

#include <vector>

#include "platform/StatusBar.h"

namespace quillon {

// A status item that only keeps what it is given.
class FakeStatusBarItem : public StatusBarItem {
public:
    explicit FakeStatusBarItem(double length) : length(length) {}
    void setImage(const std::optional<std::filesystem::path>& path, bool isTemplate) override {
        image = path;
        imageIsTemplate = isTemplate;
    }
    void setAlternateImage(const std::optional<std::filesystem::path>& path) override { alternateImage = path; }
    void setTitle(const std::string& text, double size) override {
        title = text;
        titleFontSize = size;
    }
    void setMenu(std::vector<StatusMenuItem> items) override {
        menu = std::move(items);
        attachedMenu = 0;
    }
    void attachMenu(std::uint64_t menuId) override {
        attachedMenu = menuId;
        menu.clear();
    }
    void setAction(std::function<void()> function) override { action = std::move(function); }
    // What the user's click does.
    void click() const {
        if (action) action();
    }

    double length;
    std::optional<std::filesystem::path> image;
    bool imageIsTemplate = false;
    std::optional<std::filesystem::path> alternateImage;
    std::optional<std::string> title;  // none until set
    double titleFontSize = 0;
    std::vector<StatusMenuItem> menu;
    std::uint64_t attachedMenu = 0;
    std::function<void()> action;
};

// A status area that shows nothing; it hands out fake items and keeps weak
// references to them, so tests see which items are still held.
class FakeStatusBar : public StatusBar {
public:
    std::shared_ptr<StatusBarItem> statusItemWithLength(double length) override {
        auto item = std::make_shared<FakeStatusBarItem>(length);
        items_.push_back(item);
        return item;
    }
    // The items that something still holds, oldest first.
    std::vector<std::shared_ptr<FakeStatusBarItem>> liveItems() const {
        std::vector<std::shared_ptr<FakeStatusBarItem>> live;
        for (const auto& weak : items_)
            if (auto item = weak.lock()) live.push_back(item);
        return live;
    }

private:
    std::vector<std::weak_ptr<FakeStatusBarItem>> items_;
};

}  // namespace quillon
