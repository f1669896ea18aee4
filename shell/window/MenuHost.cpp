// The app side of the page's menus: GTK menus by id, the main menu as the
// main window's menu bar, key equivalents shown as accelerators, and the
// user's choice of an item reported to the page.
#include <map>

#include "quillon/core/PathHelper.h"
#include "shell/window/ObjectHost.h"
#include "shell/window/TessiroManager.h"
#include "shell/window/WindowController.h"

namespace quillon {
namespace {

// Menus and items by the page process that made them and the id it gave
// them; the app's own (the main menu and what it holds) under no page
// process, reachable by every page process. A page process reaches only its
// own and the app's.
using Peer = link::Peer;
using Key = std::pair<Peer, std::uint64_t>;

struct Menus {
    std::map<Key, GtkMenuShell*> menus;
    std::map<Key, GtkWidget*> items;
    std::map<Key, std::string> titles;
    // The actions that page processes set on items, to drop with their page process.
    std::multimap<Peer, std::pair<GtkWidget*, gulong>> actions;
    std::uint64_t lastId = 0;  // the page counts its own ids from 2^32
    GtkMenuShell* bar = nullptr;
    std::uint64_t barId = 0;
    GtkMenuShell* applicationMenu = nullptr;
    GtkAccelGroup* keyEquivalents = gtk_accel_group_new();  // the main menu's
    // App-wide keys of the menus that status items were given, never reused.
    std::map<GtkMenuShell*, std::uint64_t> keys;
    std::uint64_t lastKey = 0;
};

Menus& menus() {
    static Menus* instance = new Menus();  // the menus live as long as the process
    return *instance;
}

std::uint64_t keep(GtkMenuShell* menu, const std::string& title, Key key = {}) {
    if (!key.second) key.second = ++menus().lastId;
    menus().menus[key] = GTK_MENU_SHELL(g_object_ref_sink(menu));
    menus().titles[key] = title;
    return key.second;
}

std::uint64_t keepItem(GtkWidget* item, Key key = {}) {
    if (!key.second) key.second = ++menus().lastId;
    menus().items[key] = GTK_WIDGET(g_object_ref_sink(item));
    return key.second;
}

// What a page process finds under an id: its own, else the app's.
template <class Map>
typename Map::mapped_type reachable(const Map& map, Peer peer, std::uint64_t id) {
    for (const Key& key : {Key{peer, id}, Key{Peer::none, id}})
        if (auto it = map.find(key); it != map.end()) return it->second;
    return {};
}

// An id that a page process may give a new object: one that reaches nothing.
bool isFree(Peer peer, std::uint64_t id) {
    return id && !reachable(menus().menus, peer, id) && !reachable(menus().items, peer, id);
}

// The id under which a page process knows an object; 0 when it is another
// page process's.
template <class Map, class Object>
std::uint64_t idFor(const Map& map, Object object, Peer peer) {
    for (const auto& [key, value] : map)
        if (value == object && (key.first == Peer::none || key.first == peer)) return key.second;
    return 0;
}

bool ownedByAnother(GtkWidget* widget, Peer peer) {
    for (const auto& [key, item] : menus().items)
        if (item == widget && key.first != Peer::none && key.first != peer) return true;
    return false;
}

// What a page process made goes with it: its items leave their menus, its
// menus leave the items that carry them, and its actions on the app's items
// are dropped.
void forgetPeer(Peer peer) {
    Menus& all = menus();
    auto [first, last] = all.actions.equal_range(peer);
    for (auto it = first; it != last; ++it)
        if (g_signal_handler_is_connected(it->second.first, it->second.second))
            g_signal_handler_disconnect(it->second.first, it->second.second);
    all.actions.erase(first, last);
    std::vector<GtkWidget*> gone;
    for (auto it = all.items.begin(); it != all.items.end();)
        if (it->first.first == peer) {
            gone.push_back(it->second);
            it = all.items.erase(it);
        } else {
            ++it;
        }
    for (auto it = all.menus.begin(); it != all.menus.end();)
        if (it->first.first == peer) {
            if (GTK_IS_MENU(it->second))
                if (GtkWidget* holder = gtk_menu_get_attach_widget(GTK_MENU(it->second)); GTK_IS_MENU_ITEM(holder))
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), nullptr);
            gone.push_back(GTK_WIDGET(it->second));
            all.titles.erase(it->first);
            all.keys.erase(it->second);
            it = all.menus.erase(it);
        } else {
            ++it;
        }
    for (GtkWidget* widget : gone) {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
}

// The page's modifier words stand for these flags; on this desktop the
// command key is the control key and the option key is Alt.
GdkModifierType modifiersOf(std::uint64_t mask) {
    int modifiers = 0;
    if (mask & (1u << 16)) modifiers |= GDK_LOCK_MASK;
    if (mask & (1u << 17)) modifiers |= GDK_SHIFT_MASK;
    if (mask & ((1u << 18) | (1u << 20))) modifiers |= GDK_CONTROL_MASK;
    if (mask & (1u << 19)) modifiers |= GDK_MOD1_MASK;
    return static_cast<GdkModifierType>(modifiers);
}

// Whether a menu is the main menu or hangs in its tree.
bool inMainMenu(GtkMenuShell* menu) {
    while (menu && menu != menus().bar) {
        GtkWidget* owner = GTK_IS_MENU(menu) ? gtk_menu_get_attach_widget(GTK_MENU(menu)) : nullptr;
        GtkWidget* parent = owner ? gtk_widget_get_parent(owner) : nullptr;
        menu = parent && GTK_IS_MENU_SHELL(parent) ? GTK_MENU_SHELL(parent) : nullptr;
    }
    return menu != nullptr;
}

// A key of the main menu chooses its item in whichever shell window has the
// keyboard, also while the main window, and with it the menu bar, is hidden
// (GTK would ask that the bar be on screen): what counts is that the item
// still hangs in the main menu and it and the entries above it are enabled.
// Otherwise GTK's own answer holds (no, for an item taken out).
gboolean mayChooseByKey(GtkWidget* item, guint, gpointer) {
    for (GtkWidget* widget = item; widget;) {
        GtkWidget* menu = gtk_widget_get_parent(widget);
        if (!menu || !gtk_widget_get_sensitive(widget) || !gtk_widget_get_sensitive(menu)) return FALSE;
        if (menu == GTK_WIDGET(menus().bar)) return TRUE;
        widget = GTK_IS_MENU(menu) ? gtk_menu_get_attach_widget(GTK_MENU(menu)) : nullptr;
    }
    return FALSE;
}

// Shows the key equivalent beside the item; in the main menu the key also
// chooses the item, through the accelerators of every shell window, which
// run only for enabled items. Keys without Control or Alt are only shown: bound,
// they would take plain typing away from the page. So are the editing keys,
// which every web view handles itself.
void showKeyEquivalent(GtkWidget* item, const std::string& key, std::uint64_t mask, bool bind = true) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (key.empty() || !GTK_IS_ACCEL_LABEL(label)) return;
    const gunichar character = g_utf8_get_char(key.c_str());
    guint keyval = gdk_unicode_to_keyval(character);
    GdkModifierType modifiers = modifiersOf(mask);
    // An upper-case key equivalent is typed with Shift.
    if (g_unichar_isupper(character)) modifiers = static_cast<GdkModifierType>(modifiers | GDK_SHIFT_MASK);
    keyval = gdk_keyval_to_lower(keyval);
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keyval, modifiers);
    GtkWidget* parent = gtk_widget_get_parent(item);
    if (!bind || !(modifiers & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) || !parent || !inMainMenu(GTK_MENU_SHELL(parent)))
        return;
    gtk_widget_add_accelerator(item, "activate", menus().keyEquivalents, keyval,
                               static_cast<GdkModifierType>(modifiers & ~GDK_LOCK_MASK), GTK_ACCEL_VISIBLE);
    if (!g_signal_handler_find(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(mayChooseByKey), nullptr))
        g_signal_connect(item, "can-activate-accel", G_CALLBACK(mayChooseByKey), nullptr);
}

GtkWidget* addMenuItem(GtkMenuShell* menu, const char* title, GCallback action, gpointer data) {
    GtkWidget* item = gtk_menu_item_new_with_label(title);
    g_signal_connect(item, "activate", action, data);
    gtk_menu_shell_append(menu, item);
    keepItem(item);
    return item;
}

// The editing commands go to the web view of the active window.
void editCommand(GtkMenuItem*, gpointer command) {
    for (auto& controller : WindowController::all())
        if (controller->window() && controller->webView() && gtk_window_is_active(controller->window())) {
            webkit_web_view_execute_editing_command(controller->webView(), static_cast<const char*>(command));
            return;
        }
}

// The title that pages see for an item: the one it was made with, without
// the mnemonic that GTK shows.
constexpr const char* kScriptTitle = "quillon-script-title";

// A menu-bar title with its mnemonic: Alt and the key open its menu. A title
// that holds the key's letter gets it underlined ("_Quillon"); any other gets
// the key after it, the way Chinese desktops write it ("编辑(_E)").
GtkWidget* menuBarEntry(const std::string& title, char key) {
    std::string label;
    bool marked = false;
    for (char c : title) {
        if (c == '_') label += '_';  // a literal underscore
        else if (!marked && g_ascii_toupper(c) == key) label += '_', marked = true;
        label += c;
    }
    if (!marked) label += std::string("(_") + key + ")";
    GtkWidget* entry = gtk_menu_item_new_with_mnemonic(label.c_str());
    g_object_set_data_full(G_OBJECT(entry), kScriptTitle, g_strdup(title.c_str()), g_free);
    return entry;
}

// The first ASCII letter of a title, upper-cased; 0 without one.
char firstLetter(const std::string& title) {
    for (char c : title)
        if (g_ascii_isalpha(c)) return g_ascii_toupper(c);
    return 0;
}

GtkMenuShell* submenuWith(GtkMenuShell* bar, const std::string& title, char key = 0) {
    GtkWidget* entry = key ? menuBarEntry(title, key) : gtk_menu_item_new_with_label(title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), menu);
    gtk_menu_shell_append(bar, entry);
    keepItem(entry);
    keep(GTK_MENU_SHELL(menu), title);
    return GTK_MENU_SHELL(menu);
}

// The main menu: the application's menu (its support page, from the
// application, and quitting) and an edit menu.
GtkMenuShell* mainMenu() {
    Menus& all = menus();
    if (all.bar) return all.bar;
    all.bar = GTK_MENU_SHELL(gtk_menu_bar_new());
    all.barId = keep(all.bar, "");
    all.applicationMenu = submenuWith(all.bar, PathHelper::shared().appName(), firstLetter(PathHelper::shared().appName()));
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(all.applicationMenu, separator);
    keepItem(separator);
    GtkWidget* quit = addMenuItem(all.applicationMenu, ("退出 " + PathHelper::shared().appName()).c_str(),
                                  G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                                      if (GApplication* application = g_application_get_default())
                                          g_application_quit(application);
                                      else if (gtk_main_level() > 0)
                                          gtk_main_quit();
                                  }),
                                  nullptr);
    showKeyEquivalent(quit, "q", 1u << 20);
    GtkMenuShell* edit = submenuWith(all.bar, "编辑", 'E');
    const std::pair<const char*, const char*> commands[] = {
        {"撤销", WEBKIT_EDITING_COMMAND_UNDO}, {"重做", WEBKIT_EDITING_COMMAND_REDO},
        {"剪切", WEBKIT_EDITING_COMMAND_CUT},   {"复制", WEBKIT_EDITING_COMMAND_COPY},
        {"粘贴", WEBKIT_EDITING_COMMAND_PASTE}, {"全选", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    const char* keys[] = {"z", "Z", "x", "c", "v", "a"};
    int index = 0;
    for (const auto& [title, command] : commands) {
        GtkWidget* item = addMenuItem(edit, title, G_CALLBACK(editCommand), const_cast<char*>(command));
        showKeyEquivalent(item, keys[index++], 1u << 20, false);
    }
    return all.bar;
}

// A menu's tree as a page process sees it; what another page process put in
// is left out.
nlohmann::json describeMenu(GtkMenuShell* menu, Peer peer) {
    const std::uint64_t id = idFor(menus().menus, menu, peer);
    nlohmann::json items = nlohmann::json::array();
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child; child = child->next) {
        auto* widget = GTK_WIDGET(child->data);
        if (ownedByAnother(widget, peer)) continue;
        std::uint64_t itemId = idFor(menus().items, widget, peer);
        if (!itemId) itemId = keepItem(widget);
        const char* label = GTK_IS_SEPARATOR_MENU_ITEM(widget) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        if (const auto* title = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kScriptTitle))) label = title;
        GtkWidget* submenu = GTK_IS_MENU_ITEM(widget) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)) : nullptr;
        if (submenu && !idFor(menus().menus, GTK_MENU_SHELL(submenu), peer)) submenu = nullptr;
        items.push_back({{"id", itemId},
                         {"title", label ? label : ""},
                         {"separator", GTK_IS_SEPARATOR_MENU_ITEM(widget) != FALSE},
                         {"enabled", gtk_widget_get_sensitive(widget) != FALSE},
                         {"submenu", submenu ? describeMenu(GTK_MENU_SHELL(submenu), peer) : nlohmann::json()}});
    }
    g_list_free(children);
    return {{"id", id}, {"title", reachable(menus().titles, peer, id)}, {"items", items}};
}

}  // namespace

void addMainMenuKeys(GtkWindow* window) {
    if (!window) return;
    for (GSList* group = gtk_accel_groups_from_object(G_OBJECT(window)); group; group = group->next)
        if (group->data == menus().keyEquivalents) return;
    gtk_window_add_accel_group(window, menus().keyEquivalents);
}

void attachMainMenu(GtkWindow* window) {
    GtkWidget* bar = GTK_WIDGET(mainMenu());
    if (!window || gtk_widget_get_parent(bar)) return;
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (content) {
        g_object_ref(content);
        gtk_container_remove(GTK_CONTAINER(window), content);
    }
    gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
    if (content) {
        gtk_box_pack_start(GTK_BOX(column), content, TRUE, TRUE, 0);
        g_object_unref(content);
    }
    gtk_container_add(GTK_CONTAINER(window), column);
    addMainMenuKeys(window);
    gtk_widget_show_all(bar);
    gtk_widget_show(column);
}

void addApplicationMenuItem(const std::string& title, std::function<void()> action) {
    mainMenu();
    auto* held = new std::function<void()>(std::move(action));
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              (*static_cast<std::function<void()>*>(data))();
                          }), held, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags(0));
    // Before the separator and quitting.
    gtk_menu_shell_insert(menus().applicationMenu, item, 0);
    keepItem(item);
    gtk_widget_show(item);
}

void installMenuHandlers(link::LinkServer& link) {
    link.handle([](const link::MenuMain&, Peer peer) { return describeMenu(mainMenu(), peer); });
    link.handle([](const link::MenuCreate& call, Peer peer) {
        if (!isFree(peer, call.menu)) return false;
        keep(GTK_MENU_SHELL(gtk_menu_new()), call.title.value_or(""), {peer, call.menu});
        return true;
    });
    link.handle([](const link::MenuInsertItem& call, Peer peer) {
        GtkMenuShell* menu = reachable(menus().menus, peer, call.menu);
        if (!menu || !isFree(peer, call.item)) return false;
        GtkWidget* item = gtk_menu_item_new_with_label(call.title.value_or("").c_str());
        gtk_menu_shell_insert(menu, item, call.index.value_or(-1));
        showKeyEquivalent(item, call.key.value_or(""), call.modifiers.value_or(0));
        keepItem(item, {peer, call.item});
        gtk_widget_show(item);
        return true;
    });
    link.handle([](const link::MenuAddSeparator& call, Peer peer) {
        GtkMenuShell* menu = reachable(menus().menus, peer, call.menu);
        if (!menu || !isFree(peer, call.item)) return false;
        GtkWidget* item = gtk_separator_menu_item_new();
        gtk_menu_shell_append(menu, item);
        keepItem(item, {peer, call.item});
        gtk_widget_show(item);
        return true;
    });
    link.handle([](const link::MenuSetSubmenu& call, Peer peer) {
        GtkWidget* item = reachable(menus().items, peer, call.item);
        if (!item || !GTK_IS_MENU_ITEM(item) || !isFree(peer, call.menu)) return false;
        GtkWidget* submenu = gtk_menu_new();
        keep(GTK_MENU_SHELL(submenu), call.title.value_or(""), {peer, call.menu});
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        return true;
    });
    link.handle([](const link::MenuSetEnabled& call, Peer peer) {
        if (GtkWidget* item = reachable(menus().items, peer, call.item)) gtk_widget_set_sensitive(item, call.enabled.value_or(true));
        return link::NoResult{};
    });
    link.handle([](const link::MenuSetTitle& call, Peer peer) {
        GtkWidget* item = reachable(menus().items, peer, call.item);
        // A separator takes no label.
        if (item && GTK_IS_MENU_ITEM(item) && !GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            // The page's own title is shown as it is, without a mnemonic.
            g_object_set_data(G_OBJECT(item), kScriptTitle, nullptr);
            gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), FALSE);
            gtk_menu_item_set_label(GTK_MENU_ITEM(item), call.title.value_or("").c_str());
        }
        return link::NoResult{};
    });
    link.handle([](const link::MenuRemove& call, Peer peer) {
        GtkWidget* item = reachable(menus().items, peer, call.item);
        if (GtkWidget* parent = item ? gtk_widget_get_parent(item) : nullptr) gtk_container_remove(GTK_CONTAINER(parent), item);
        return link::NoResult{};
    });
    link.handle([&link](const link::MenuSetAction& call, Peer peer) {
        GtkWidget* item = reachable(menus().items, peer, call.item);
        if (!item || !GTK_IS_MENU_ITEM(item)) return false;
        // The choice goes to the page process that asked for it, under its id.
        struct Action {
            link::LinkServer* link;
            Peer peer;
            std::uint64_t item;
        };
        const gulong handler = g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                // A parent item only opens its menu; a disabled item does
                // nothing, also when a tray menu's click reaches it.
                if (gtk_menu_item_get_submenu(item) || !gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
                const auto* action = static_cast<Action*>(data);
                action->link->postTo(action->peer, link::MenuChosen{action->item});
            }),
            new Action{&link, peer, call.item}, [](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
            GConnectFlags(0));
        menus().actions.emplace(peer, std::make_pair(item, handler));
        return true;
    });
    link.onPeerClosed(forgetPeer);
}

GtkMenuShell* menuWithId(link::Peer peer, std::uint64_t id) { return reachable(menus().menus, peer, id); }

std::uint64_t menuKey(link::Peer peer, std::uint64_t id) {
    GtkMenuShell* menu = reachable(menus().menus, peer, id);
    if (!menu) return 0;
    auto [it, added] = menus().keys.try_emplace(menu, menus().lastKey + 1);
    if (added) ++menus().lastKey;
    return it->second;
}

GtkMenuShell* menuWithKey(std::uint64_t key) {
    for (const auto& [menu, given] : menus().keys)
        if (given == key) return menu;
    return nullptr;
}

}  // namespace quillon
