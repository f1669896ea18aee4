/*
 * Mirrors the app's menu tree on the page side and hands out one script wrapper per menu or item.
 * A process-wide Model holds menu and item nodes by id, along with the wrappers, which it keeps
 * alive until resetAll. Menus learned from the app keep the app's ids, while menus and items made
 * here take ids above 1 << 32 from newId. Each change is applied to the model first and then sent
 * to the app with HostLink::call. Wrapping a menu wraps its items and their submenus recursively,
 * so menuWithContext and menuItemWithContext call each other; MenuChosen messages run an item's
 * stored script callback.
 */
#include "shell/page/Menu.h"
#include "platform/link/Arguments.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <glib.h>

#include "quillon/core/SystemLog.h"
#include "shell/page/HostLink.h"

namespace quillon {
namespace {

// What this side knows of the app's menus and items.
struct MenuNode {
    std::string title;
    std::vector<std::uint64_t> items;
    std::uint64_t parentItem = 0;  // the item whose submenu it is; 0: none
};
struct ItemNode {
    std::string title;
    bool enabled = true;
    std::uint64_t submenu = 0;
    std::uint64_t holder = 0;  // the menu that holds it; 0: none
    bool separator = false;    // a separator has no label
};

// Nodes and wrappers share ids; a node can exist without a wrapper until something asks for one.
struct Model {
    std::map<std::uint64_t, MenuNode> menus;
    std::map<std::uint64_t, ItemNode> items;
    // The wrappers, each kept by what it wraps.
    std::map<std::uint64_t, std::shared_ptr<Menu>> menuWrappers;
    std::map<std::uint64_t, std::shared_ptr<MenuItem>> itemWrappers;
    std::uint64_t mainMenu = 0;
    // Ids that this side gives; the app's own menus count from 1.
    std::uint64_t lastId = std::uint64_t{1} << 32;
};

Model& model() {
    static Model* instance = new Model();  // the wrappers live as long as the process
    return *instance;
}

// Pre-increments, so the first id given here is 2^32 + 1.
std::uint64_t newId() { return ++model().lastId; }

// A menu tree of the app's answer: {"id", "title", "items": [{"id", "title",
// "enabled", "submenu"}]}.
std::uint64_t learnMenu(const nlohmann::json& json, std::uint64_t parentItem) {
    // Records a menu and, recursively, its items' submenus, and returns the menu's id. Input
    // without an id, null included, returns 0, which is how an item without a submenu gets submenu
    // 0.
    const link::Arguments menu(json);
    const auto found = menu.find<std::uint64_t>("id");
    if (!found) return 0;
    const auto id = *found;
    MenuNode node{menu.find<std::string>("title").value_or(""), {}, parentItem};
    if (const auto items = menu.find<nlohmann::json>("items"); items && items->is_array())
        for (const auto& element : *items) {
            const link::Arguments item(element);
            const auto itemId = item.find<std::uint64_t>("id");
            // Items without an id are skipped, as if absent from the answer.
            if (!itemId) continue;
            ItemNode entry{item.find<std::string>("title").value_or(""), item.find<bool>("enabled").value_or(true), 0, id,
                           item.find<bool>("separator").value_or(false)};
            // The item is stored first and its submenu filled in after learning it; that submenu's
            // parentItem is this item's id.
            model().items[*itemId] = entry;
            model().items[*itemId].submenu = learnMenu(item.find<nlohmann::json>("submenu").value_or(nullptr), *itemId);
            node.items.push_back(*itemId);
        }
    // Assigning replaces any node learned earlier under the same id.
    model().menus[id] = node;
    return id;
}

std::uint64_t mainMenuId() {
    if (!model().mainMenu) {
        // The app is asked once; later calls reuse the cached id until resetAll clears it.
        model().mainMenu = learnMenu(HostLink::call(link::MenuMain{}).value_or(nullptr), 0);
        // Without the app the page still gets a menu, of its own.
        if (!model().mainMenu) {
            // A failed call, or an answer without an id, leaves a page-only empty menu with an id
            // from newId.
            model().mainMenu = newId();
            model().menus[model().mainMenu] = MenuNode{};
        }
    }
    return model().mainMenu;
}

}  // namespace

// Menu

Menu::Menu(std::uint64_t menuId, std::optional<std::string> type, script::Context context)
    : Command(context), menuId_(menuId), type_(std::move(type)), context_(context) {}

Menu::~Menu() { SystemLog::log("Menu Deallocated"); }

std::shared_ptr<Menu> Menu::menuWithContext(const script::Context& context) {
    return menuWithContext(context, mainMenuId());
}

std::shared_ptr<Menu> Menu::menuWithContext(const script::Context& context, std::uint64_t menuId) {
    // A cached wrapper is returned whatever context is given, so each menu id has one wrapper in
    // the process.
    if (auto it = model().menuWrappers.find(menuId); it != model().menuWrappers.end()) {
        SystemLog::log("MP cache hit");
        return it->second;
    }
    auto wrapper = std::make_shared<Menu>(menuId, std::nullopt, context);
    // Cached before its items are wrapped, so lookups made during that wrapping already find it.
    model().menuWrappers[menuId] = wrapper;
    // Wrapping a menu wraps its whole tree.
    for (std::uint64_t item : model().menus[menuId].items)
        wrapper->menuItems_.push_back(MenuItem::menuItemWithContext(context, item));
    return wrapper;
}

script::Value Menu::create(const std::optional<std::string>& title, const std::optional<std::string>& type) {
    const std::uint64_t id = newId();
    // The new menu has no parent item, so addItem will give its items submenus unless the type is
    // statusbar.
    model().menus[id] = MenuNode{title.value_or(""), {}, 0};
    HostLink::call(link::MenuCreate{id, title.value_or("")});
    // Only wrappers made here carry a type; those from menuWithContext have none.
    auto wrapper = std::make_shared<Menu>(id, type, script::Context::current());
    model().menuWrappers[id] = wrapper;
    return script::wrap(script::Context::current(), wrapper);
}

script::Value Menu::addItem(const script::Value& options, const script::Value& callback) {
    // Only the three options are read; the rest of the object is never looked at.
    auto member = [&](const char* key) { return options.isObject() ? options.property(key) : script::Value(); };
    const script::Value labelValue = member("label"), keys = member("keys"), index = member("index");
    // A missing, null or undefined label becomes empty; any other value is converted with
    // toString.
    const std::string label = labelValue.isNullish() ? std::string() : labelValue.toString();
    const std::optional<std::string> keysText = keys.isNullish() ? std::nullopt : std::optional(keys.toString());
    // operator[] creates an empty node if this menu id is unknown.
    MenuNode& menu = model().menus[menuId_];

    const std::uint64_t id = newId();
    // The index is the option's integer value ("1" and true are 1); one
    // outside the menu appends the item.
    std::size_t position = menu.items.size();
    // With three items, index 1.9 gives position 1, index -1 or 5 appends at position 3, and NaN
    // gives 0.
    if (!index.isNullish()) {
        const double number = index.toNumber();
        const double at = std::isnan(number) ? 0 : std::trunc(number);
        if (at >= 0 && at <= static_cast<double>(menu.items.size())) position = static_cast<std::size_t>(at);
    }
    menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(position), id);
    // New items start enabled and held by this menu.
    model().items[id] = ItemNode{label, true, 0, menuId_};
    // The app gets the last character of keys as the key and the words in keys as modifier bits;
    // "cmd+shift+S" gives "S" with the shift and cmd bits.
    HostLink::call(link::MenuInsertItem{menuId_, id, label, getKeyFromString(keysText), getModifiersFromString(keysText),
                                        static_cast<int>(position)});

    // Items of a top-level menu that is no status menu become entries with an
    // empty menu each.
    if (menu.parentItem == 0 && type_.value_or("") != "statusbar") {
        const std::uint64_t submenu = newId();
        model().menus[submenu] = MenuNode{label, {}, id};
        model().items[id].submenu = submenu;
        HostLink::call(link::MenuSetSubmenu{id, submenu, label});
    }

    // The wrapper made now reads the submenu just added from the model, so it wraps that submenu
    // too.
    auto item = MenuItem::menuItemWithContext(context_, id);
    // A null or undefined callback leaves the item without an action.
    if (!callback.isNullish()) item->setCallback(callback);
    return script::wrap(context_, item);
}

std::shared_ptr<MenuItem> Menu::findItem(const script::Value& key) const {
    const MenuNode& menu = model().menus[menuId_];
    std::optional<std::uint64_t> found;
    if (key.isNumber()) {
        // The number's integer part; a number outside the menu (negative, -0,
        // NaN, past its end however far) names no item, never a wrapped one.
        const double number = key.toNumber();
        // In a three-item menu, 2.6 reads item 2 and 3 reads none.
        if (!std::signbit(number) && number < static_cast<double>(menu.items.size()))
            found = menu.items[static_cast<std::size_t>(number)];
    } else if (key.isString()) {
        const std::string title = key.toString();
        // An exact title wins; only then is the title with a trailing ellipsis tried, so "Save"
        // finds "Save…" when no plain "Save" exists.
        for (const std::string& wanted : {title, title + "\u2026"}) {
            auto it = std::find_if(menu.items.begin(), menu.items.end(),
                                   [&](std::uint64_t item) { return model().items[item].title == wanted; });
            if (it != menu.items.end()) {
                found = *it;
                break;
            }
        }
    }
    // A found item is wrapped through the cache, so repeated lookups return the same wrapper.
    return found ? MenuItem::menuItemWithContext(context_, *found) : nullptr;
}

script::Value Menu::itemForKey(const script::Value& key) {
    auto item = findItem(key);
    return item ? script::wrap(context_, item) : script::Value();
}

bool Menu::removeItem(const script::Value& key) {
    auto item = findItem(key);
    // Removing through the item updates both model and app; the result tells whether any key
    // matched.
    if (item) item->remove();
    return item != nullptr;
}

script::Value Menu::addSeparator() {
    const std::uint64_t id = newId();
    // Separators always go at the end, disabled and with an empty title.
    model().menus[menuId_].items.push_back(id);
    model().items[id] = ItemNode{"", false, 0, menuId_, true};
    HostLink::call(link::MenuAddSeparator{menuId_, id});
    // Returns the menu itself, not the separator.
    return script::wrap(script::Context::current(), shared_from_this());
}

script::Value Menu::menuItems() const {
    const script::Context context = script::Context::current();
    script::Value list = script::Value::array(context);
    unsigned index = 0;
    for (const auto& item : menuItems_) list.setAt(index++, script::wrap(context, item));
    return list;
}

std::string Menu::getKeyFromString(const std::optional<std::string>& keys) {
    if (!keys || keys->empty()) return {};
    const char* end = keys->c_str() + keys->size();
    // Steps back one whole UTF-8 character from the end, so a multibyte key such as "é" comes back
    // intact; an empty or missing string gives an empty key.
    const char* last = g_utf8_find_prev_char(keys->c_str(), end);
    return last ? std::string(last, end) : std::string();
}

std::uint64_t Menu::getModifiersFromString(const std::optional<std::string>& keys) {
    if (!keys) return 0;
    static const std::pair<const char*, std::uint64_t> kWords[] = {
        {"caps", 1u << 16}, {"shift", 1u << 17}, {"ctrl", 1u << 18}, {"opt", 1u << 19}, {"alt", 1u << 19}, {"cmd", 1u << 20},
    };
    std::uint64_t mask = 0;
    // Each word is searched for anywhere in the text, case-sensitively, and "opt" and "alt" set
    // the same bit.
    for (const auto& [word, flag] : kWords)
        if (keys->find(word) != std::string::npos) mask |= flag;
    return mask;
}

// Drops every wrapper and node and the main menu id, so the next request asks the app again.
// lastId is kept, so ids made here are not reused.
void Menu::resetAll() {
    Model& m = model();
    m.menuWrappers.clear();
    m.itemWrappers.clear();
    m.menus.clear();
    m.items.clear();
    m.mainMenu = 0;
}

// MenuItem

MenuItem::MenuItem(std::uint64_t itemId, script::Context context) : itemId_(itemId), context_(context) {}

MenuItem::~MenuItem() { SystemLog::log("Menu Item Deallocated"); }

// As with menuWithContext, a cached wrapper is returned whatever the context.
std::shared_ptr<MenuItem> MenuItem::menuItemWithContext(const script::Context& context, std::uint64_t itemId) {
    if (auto it = model().itemWrappers.find(itemId); it != model().itemWrappers.end()) {
        SystemLog::log("MI Cache Hit");
        return it->second;
    }
    auto wrapper = std::make_shared<MenuItem>(itemId, context);
    model().itemWrappers[itemId] = wrapper;
    // Enabled state and submenu are read from the model only when the wrapper is first made.
    const ItemNode node = model().items[itemId];
    wrapper->enabled_ = node.enabled;
    if (node.submenu) wrapper->submenu_ = Menu::menuWithContext(context, node.submenu);
    return wrapper;
}

std::string MenuItem::title() const { return model().items[itemId_].title; }

void MenuItem::remove() {
    ItemNode& node = model().items[itemId_];
    // An item already removed, or held by no menu, is left alone, and the app is not called again.
    if (!node.holder) return;
    std::erase(model().menus[node.holder].items, itemId_);
    node.holder = 0;
    HostLink::call(link::MenuRemove{itemId_});
}

void MenuItem::setLabel(const std::optional<std::string>& label) {
    // A missing label is ignored, and separators keep their empty title.
    if (!label || model().items[itemId_].separator) return;
    model().items[itemId_].title = *label;
    HostLink::call(link::MenuSetTitle{itemId_, *label});
}

script::Value MenuItem::addSubmenu(const std::optional<std::string>& title) {
    // If a submenu already exists, it is returned as it is and the title is ignored.
    if (!submenu_) {
        const std::uint64_t id = newId();
        model().menus[id] = MenuNode{title.value_or(""), {}, itemId_};
        model().items[itemId_].submenu = id;
        HostLink::call(link::MenuSetSubmenu{itemId_, id, title.value_or("")});
        submenu_ = Menu::menuWithContext(context_, id);
    }
    return submenu();
}

script::Value MenuItem::submenu() const { return submenu_ ? script::wrap(context_, submenu_) : script::Value(); }

void MenuItem::setEnabled(bool enabled) {
    enabled_ = enabled;
    model().items[itemId_].enabled = enabled;
    HostLink::call(link::MenuSetEnabled{itemId_, enabled});
}

void MenuItem::setCallback(const script::Value& callback) {
    callback_ = callback;
    // Later callbacks only replace the stored one; the app is told of an action once per item.
    if (hasAction_) return;
    hasAction_ = true;
    HostLink::call(link::MenuSetAction{itemId_});
}

void MenuItem::fireCallback() {
    // A callback that is no function does nothing.
    if (callback_.value().isFunction()) callback_.value().call();
}

void MenuItem::hostEvent(const link::MenuChosen& message) {
    // Items without a wrapper on this side, such as ones the page never touched, get no callback.
    auto it = model().itemWrappers.find(message.item);
    if (it == model().itemWrappers.end()) return;
    auto item = it->second;  // the callback may remove the item
    item->fireCallback();
}

}  // namespace quillon
