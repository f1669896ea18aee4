// The app side of the page's menus: GTK menus by id, the main menu as the
// main window's menu bar, key equivalents shown as accelerators, and the
// user's choice of an item reported to the page.
#include <map>

#include "platform/link/Arguments.h"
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
using Peer = link::LinkServer::Peer;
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
    GtkAccelGroup* keys = gtk_accel_group_new();  // the main menu's key equivalents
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
    for (const Key& key : {Key{peer, id}, Key{nullptr, id}})
        if (auto it = map.find(key); it != map.end()) return it->second;
    return {};
}

// An id that a page process may give a new object: one that reaches nothing.
bool isFree(Peer peer, std::uint64_t id) {
    return id && !reachable(menus().menus, peer, id) && !reachable(menus().items, peer, id);
}

GtkMenuShell* menuOf(const link::Arguments& arguments, Peer peer) {
    return reachable(menus().menus, peer, arguments.required<std::uint64_t>("menu"));
}

GtkWidget* itemOf(const link::Arguments& arguments, Peer peer) {
    return reachable(menus().items, peer, arguments.required<std::uint64_t>("item"));
}

// The id under which a page process knows an object; 0 when it is another
// page process's.
template <class Map, class Object>
std::uint64_t idFor(const Map& map, Object object, Peer peer) {
    for (const auto& [key, value] : map)
        if (value == object && (!key.first || key.first == peer)) return key.second;
    return 0;
}

bool ownedByAnother(GtkWidget* widget, Peer peer) {
    for (const auto& [key, item] : menus().items)
        if (item == widget && key.first && key.first != peer) return true;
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
            it = all.menus.erase(it);
        } else {
            ++it;
        }
    for (GtkWidget* widget : gone) {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
}

std::string text(const link::Arguments& arguments, const char* key) { return arguments.value<std::string>(key, ""); }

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

// Shows the key equivalent beside the item; in the main menu the key also
// chooses the item, through the main window's accelerators, which GTK runs
// only for enabled items. Keys without Control or Alt are only shown: bound,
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
    gtk_widget_add_accelerator(item, "activate", menus().keys, keyval,
                               static_cast<GdkModifierType>(modifiers & ~GDK_LOCK_MASK), GTK_ACCEL_VISIBLE);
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
    gtk_window_add_accel_group(window, menus().keys);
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
    link.handle("menu.main", [&link](const nlohmann::json&) -> nlohmann::json {
        return describeMenu(mainMenu(), link.currentPeer());
    });
    link.handle("menu.create", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        const Peer peer = link.currentPeer();
        const auto id = arguments.required<std::uint64_t>("menu");
        const std::string title = text(arguments, "title");
        if (!isFree(peer, id)) return false;
        keep(GTK_MENU_SHELL(gtk_menu_new()), title, {peer, id});
        return true;
    });
    link.handle("menu.insertItem", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        const Peer peer = link.currentPeer();
        GtkMenuShell* menu = menuOf(arguments, peer);
        const auto id = arguments.required<std::uint64_t>("item");
        const std::string title = text(arguments, "title"), key = text(arguments, "key");
        const auto modifiers = arguments.value<std::uint64_t>("modifiers", 0);
        const int index = arguments.value<int>("index", -1);
        if (!menu || !isFree(peer, id)) return false;
        GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
        gtk_menu_shell_insert(menu, item, index);
        showKeyEquivalent(item, key, modifiers);
        keepItem(item, {peer, id});
        gtk_widget_show(item);
        return true;
    });
    link.handle("menu.addSeparator", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        const Peer peer = link.currentPeer();
        GtkMenuShell* menu = menuOf(arguments, peer);
        const auto id = arguments.required<std::uint64_t>("item");
        if (!menu || !isFree(peer, id)) return false;
        GtkWidget* item = gtk_separator_menu_item_new();
        gtk_menu_shell_append(menu, item);
        keepItem(item, {peer, id});
        gtk_widget_show(item);
        return true;
    });
    link.handle("menu.setSubmenu", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        const Peer peer = link.currentPeer();
        GtkWidget* item = itemOf(arguments, peer);
        const auto id = arguments.required<std::uint64_t>("menu");
        const std::string title = text(arguments, "title");
        if (!item || !GTK_IS_MENU_ITEM(item) || !isFree(peer, id)) return false;
        GtkWidget* submenu = gtk_menu_new();
        keep(GTK_MENU_SHELL(submenu), title, {peer, id});
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        return true;
    });
    link.handle("menu.setEnabled", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        GtkWidget* item = itemOf(arguments, link.currentPeer());
        const bool enabled = arguments.value("enabled", true);
        if (item) gtk_widget_set_sensitive(item, enabled);
        return nullptr;
    });
    link.handle("menu.setTitle", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        GtkWidget* item = itemOf(arguments, link.currentPeer());
        const std::string title = text(arguments, "title");
        // A separator takes no label.
        if (item && GTK_IS_MENU_ITEM(item) && !GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            // The page's own title is shown as it is, without a mnemonic.
            g_object_set_data(G_OBJECT(item), kScriptTitle, nullptr);
            gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), FALSE);
            gtk_menu_item_set_label(GTK_MENU_ITEM(item), title.c_str());
        }
        return nullptr;
    });
    link.handle("menu.remove", [&link](const nlohmann::json& json) -> nlohmann::json {
        GtkWidget* item = itemOf(link::Arguments(json), link.currentPeer());
        if (GtkWidget* parent = item ? gtk_widget_get_parent(item) : nullptr) gtk_container_remove(GTK_CONTAINER(parent), item);
        return nullptr;
    });
    link.handle("menu.setAction", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        const Peer peer = link.currentPeer();
        GtkWidget* item = itemOf(arguments, peer);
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
                action->link->postTo(action->peer, "objects.event", {{"kind", "menu"}, {"item", action->item}});
            }),
            new Action{&link, peer, arguments.required<std::uint64_t>("item")},
            [](gpointer data, GClosure*) { delete static_cast<Action*>(data); }, GConnectFlags(0));
        menus().actions.emplace(peer, std::make_pair(item, handler));
        return true;
    });
    link.onPeerClosed(forgetPeer);
}

GtkMenuShell* menuWithId(link::LinkServer::Peer peer, std::uint64_t id) { return reachable(menus().menus, peer, id); }

}  // namespace quillon
