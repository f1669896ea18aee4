#pragma once

#include <vector>

#include "platform/StatusBar.h"

namespace quillon {

// A status item that only keeps what it is given.
class FakeStatusItem : public StatusItem {
public:
    explicit FakeStatusItem(double length) : length(length) {}
    void setImage(const std::optional<std::filesystem::path>& path, bool isTemplate) override {
        image = path;
        imageIsTemplate = isTemplate;
    }
    void setMenu(std::vector<StatusMenuItem> items) override { menu = std::move(items); }

    double length;
    std::optional<std::filesystem::path> image;
    bool imageIsTemplate = false;
    std::vector<StatusMenuItem> menu;
};

// A status area that shows nothing; it hands out fake items and keeps weak
// references to them, so tests see which items are still held.
class FakeStatusBar : public StatusBar {
public:
    std::shared_ptr<StatusItem> statusItemWithLength(double length) override {
        auto item = std::make_shared<FakeStatusItem>(length);
        items_.push_back(item);
        return item;
    }
    // The items that something still holds, oldest first.
    std::vector<std::shared_ptr<FakeStatusItem>> liveItems() const {
        std::vector<std::shared_ptr<FakeStatusItem>> live;
        for (const auto& weak : items_)
            if (auto item = weak.lock()) live.push_back(item);
        return live;
    }

private:
    std::vector<std::weak_ptr<FakeStatusItem>> items_;
};

}  // namespace quillon
