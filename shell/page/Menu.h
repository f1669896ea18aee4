#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/link/Protocol.h"
#include "quillon/script/ManagedValue.h"
#include "shell/page/Command.h"

namespace quillon {

class MenuItem;

// `Menu` wraps one menu of the app process and `MenuItem` one of its items;
// the menus themselves (GTK menus, the main menu as the main window's menu
// bar) live in the app process, and this side keeps what the page can ask of
// them: titles, order, submenus, enabled states. A menu or item has one
// wrapper, found again on every later reach ("MP cache hit", "MI Cache Hit");
// it lives as long as what it wraps, that is for the life of the process,
// and works in its page's context until that page is gone, then in the
// calling one.
class Menu : public Command, public std::enable_shared_from_this<Menu> {
public:
    Menu(std::uint64_t menuId, std::optional<std::string> type, script::Context context);
    ~Menu() override;

    static void describe(script::ClassBuilder<Menu>& c) {
        c.name("Menu");
        c.method("create:type:", &Menu::create, "create");
        c.method("addItem:callback:", &Menu::addItem, "addItem");
        c.method("itemForKey:", &Menu::itemForKey, "getItem");
        c.method("addSeparator", &Menu::addSeparator);
        c.property("type", &Menu::type);
        c.property("menuItems", &Menu::menuItems);
        c.classMethod("getKeyFromString:", &Menu::getKeyFromString);
    }

    // The application's main menu, wrapped once for the whole program.
    static std::shared_ptr<Menu> menuWithContext(const script::Context& context);
    // The wrapper of a menu: the one it has, or a new one for the context.
    static std::shared_ptr<Menu> menuWithContext(const script::Context& context, std::uint64_t menuId);

    script::Value create(const std::optional<std::string>& title, const std::optional<std::string>& type);
    script::Value addItem(const script::Value& options, const script::Value& callback);
    script::Value itemForKey(const script::Value& key);
    script::Value addSeparator();
    std::optional<std::string> type() const { return type_; }
    script::Value menuItems() const;
    // Not for scripts: removes the item that getItem finds; whether one was found.
    bool removeItem(const script::Value& key);

    // The key of a keys text: its last character; "" for none.
    static std::string getKeyFromString(const std::optional<std::string>& keys);
    // The modifier mask of a keys text: the flags of the words in it.
    static std::uint64_t getModifiersFromString(const std::optional<std::string>& keys);

    std::uint64_t menuId() const { return menuId_; }
    script::Context context() const { return context_; }

    // Forgets every wrapper and what is known of the menus (tests).
    static void resetAll();

private:
    std::shared_ptr<MenuItem> findItem(const script::Value& key) const;

    std::uint64_t menuId_;
    std::optional<std::string> type_;
    script::KeptContext context_;  // not kept past its page
    std::vector<std::shared_ptr<MenuItem>> menuItems_;
};

class MenuItem : public Command {
public:
    MenuItem(std::uint64_t itemId, script::Context context);
    ~MenuItem() override;

    static void describe(script::ClassBuilder<MenuItem>& c) {
        c.name("MenuItem");
        c.method("remove", &MenuItem::remove);
        c.method("setKey:", &MenuItem::setKey);
        c.method("setLabel:", &MenuItem::setLabel);
        c.method("addSubmenu:", &MenuItem::addSubmenu, "addSubmenu");
        c.property("submenu", &MenuItem::submenu);
        c.property("enabled", &MenuItem::enabled, &MenuItem::setEnabled);
        c.property("callback", &MenuItem::callback, &MenuItem::setCallback);
    }

    static std::shared_ptr<MenuItem> menuItemWithContext(const script::Context& context, std::uint64_t itemId);

    void remove();
    void setKey(const script::Value&) {}
    void setLabel(const std::optional<std::string>& label);
    script::Value addSubmenu(const std::optional<std::string>& title);
    script::Value submenu() const;
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    script::Value callback() const { return callback_.value(); }
    void setCallback(const script::Value& callback);
    // The item's action: the callback with no arguments.
    void fireCallback();

    std::uint64_t itemId() const { return itemId_; }
    std::string title() const;

    // The app's report that the user chose an item.
    static void hostEvent(const link::MenuChosen& message);

private:
    std::uint64_t itemId_;
    script::KeptContext context_;  // not kept past its page
    bool enabled_ = true;
    script::ManagedValue callback_;
    std::shared_ptr<Menu> submenu_;
    bool hasAction_ = false;
};

}  // namespace quillon
