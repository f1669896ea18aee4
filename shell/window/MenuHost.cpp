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

struct Menus {
    std::map<std::uint64_t, GtkMenuShell*> menus;
    std::map<std::uint64_t, GtkWidget*> items;
    std::map<std::uint64_t, std::string> titles;
    std::uint64_t lastId = 0;  // the page counts its own ids from 2^32
    GtkMenuShell* bar = nullptr;
    std::uint64_t barId = 0;
    GtkMenuShell* applicationMenu = nullptr;
};

Menus& menus() {
    static Menus* instance = new Menus();  // the menus live as long as the process
    return *instance;
}

std::uint64_t keep(GtkMenuShell* menu, const std::string& title, std::uint64_t id = 0) {
    if (!id) id = ++menus().lastId;
    menus().menus[id] = GTK_MENU_SHELL(g_object_ref_sink(menu));
    menus().titles[id] = title;
    return id;
}

std::uint64_t keepItem(GtkWidget* item, std::uint64_t id = 0) {
    if (!id) id = ++menus().lastId;
    menus().items[id] = GTK_WIDGET(g_object_ref_sink(item));
    return id;
}

GtkMenuShell* menuOf(const nlohmann::json& arguments) {
    if (!arguments.is_object() || !arguments["menu"].is_number_integer()) return nullptr;
    auto it = menus().menus.find(arguments["menu"].get<std::uint64_t>());
    return it == menus().menus.end() ? nullptr : it->second;
}

GtkWidget* itemOf(const nlohmann::json& arguments) {
    if (!arguments.is_object() || !arguments["item"].is_number_integer()) return nullptr;
    auto it = menus().items.find(arguments["item"].get<std::uint64_t>());
    return it == menus().items.end() ? nullptr : it->second;
}

std::uint64_t idOf(const nlohmann::json& arguments, const char* key) {
    return arguments.is_object() && arguments[key].is_number_integer() ? arguments[key].get<std::uint64_t>() : 0;
}

std::string text(const nlohmann::json& arguments, const char* key) {
    const nlohmann::json& value = arguments.is_object() ? arguments.value(key, nlohmann::json()) : nlohmann::json();
    return value.is_string() ? value.get<std::string>() : std::string();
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

void showKeyEquivalent(GtkWidget* item, const std::string& key, std::uint64_t mask) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    if (key.empty() || !GTK_IS_ACCEL_LABEL(label)) return;
    const gunichar character = g_utf8_get_char(key.c_str());
    guint keyval = gdk_unicode_to_keyval(character);
    GdkModifierType modifiers = modifiersOf(mask);
    // An upper-case key equivalent is typed with Shift.
    if (g_unichar_isupper(character)) modifiers = static_cast<GdkModifierType>(modifiers | GDK_SHIFT_MASK);
    keyval = gdk_keyval_to_lower(keyval);
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keyval, modifiers);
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

GtkMenuShell* submenuWith(GtkMenuShell* bar, const std::string& title) {
    GtkWidget* entry = gtk_menu_item_new_with_label(title.c_str());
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
    all.applicationMenu = submenuWith(all.bar, PathHelper::shared().appName());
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
    GtkMenuShell* edit = submenuWith(all.bar, "编辑");
    const std::pair<const char*, const char*> commands[] = {
        {"撤销", WEBKIT_EDITING_COMMAND_UNDO}, {"重做", WEBKIT_EDITING_COMMAND_REDO},
        {"剪切", WEBKIT_EDITING_COMMAND_CUT},   {"复制", WEBKIT_EDITING_COMMAND_COPY},
        {"粘贴", WEBKIT_EDITING_COMMAND_PASTE}, {"全选", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    const char* keys[] = {"z", "Z", "x", "c", "v", "a"};
    int index = 0;
    for (const auto& [title, command] : commands) {
        GtkWidget* item = addMenuItem(edit, title, G_CALLBACK(editCommand), const_cast<char*>(command));
        showKeyEquivalent(item, keys[index++], 1u << 20);
    }
    return all.bar;
}

nlohmann::json describeMenu(GtkMenuShell* menu) {
    std::uint64_t id = 0;
    for (const auto& [key, shell] : menus().menus)
        if (shell == menu) id = key;
    nlohmann::json items = nlohmann::json::array();
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child; child = child->next) {
        auto* widget = GTK_WIDGET(child->data);
        std::uint64_t itemId = 0;
        for (const auto& [key, item] : menus().items)
            if (item == widget) itemId = key;
        if (!itemId) itemId = keepItem(widget);
        const char* label = GTK_IS_SEPARATOR_MENU_ITEM(widget) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        GtkWidget* submenu = GTK_IS_MENU_ITEM(widget) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)) : nullptr;
        items.push_back({{"id", itemId},
                         {"title", label ? label : ""},
                         {"enabled", gtk_widget_get_sensitive(widget) != FALSE},
                         {"submenu", submenu ? describeMenu(GTK_MENU_SHELL(submenu)) : nlohmann::json()}});
    }
    g_list_free(children);
    return {{"id", id}, {"title", menus().titles[id]}, {"items", items}};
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
    link.handle("menu.main", [](const nlohmann::json&) -> nlohmann::json { return describeMenu(mainMenu()); });
    link.handle("menu.create", [](const nlohmann::json& arguments) -> nlohmann::json {
        if (const std::uint64_t id = idOf(arguments, "menu"); id && !menus().menus.count(id))
            keep(GTK_MENU_SHELL(gtk_menu_new()), text(arguments, "title"), id);
        return true;
    });
    link.handle("menu.insertItem", [](const nlohmann::json& arguments) -> nlohmann::json {
        GtkMenuShell* menu = menuOf(arguments);
        const std::uint64_t id = idOf(arguments, "item");
        if (!menu || !id || menus().items.count(id)) return false;
        GtkWidget* item = gtk_menu_item_new_with_label(text(arguments, "title").c_str());
        showKeyEquivalent(item, text(arguments, "key"), arguments.value("modifiers", std::uint64_t{0}));
        gtk_menu_shell_insert(menu, item, arguments.value("index", -1));
        keepItem(item, id);
        gtk_widget_show(item);
        return true;
    });
    link.handle("menu.addSeparator", [](const nlohmann::json& arguments) -> nlohmann::json {
        GtkMenuShell* menu = menuOf(arguments);
        const std::uint64_t id = idOf(arguments, "item");
        if (!menu || !id || menus().items.count(id)) return false;
        GtkWidget* item = gtk_separator_menu_item_new();
        gtk_menu_shell_append(menu, item);
        keepItem(item, id);
        gtk_widget_show(item);
        return true;
    });
    link.handle("menu.setSubmenu", [](const nlohmann::json& arguments) -> nlohmann::json {
        GtkWidget* item = itemOf(arguments);
        const std::uint64_t id = idOf(arguments, "menu");
        if (!item || !GTK_IS_MENU_ITEM(item) || !id || menus().menus.count(id)) return false;
        GtkWidget* submenu = gtk_menu_new();
        keep(GTK_MENU_SHELL(submenu), text(arguments, "title"), id);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        return true;
    });
    link.handle("menu.setEnabled", [](const nlohmann::json& arguments) -> nlohmann::json {
        if (GtkWidget* item = itemOf(arguments)) gtk_widget_set_sensitive(item, arguments.value("enabled", true));
        return nullptr;
    });
    link.handle("menu.setTitle", [](const nlohmann::json& arguments) -> nlohmann::json {
        if (GtkWidget* item = itemOf(arguments); item && GTK_IS_MENU_ITEM(item))
            gtk_menu_item_set_label(GTK_MENU_ITEM(item), text(arguments, "title").c_str());
        return nullptr;
    });
    link.handle("menu.remove", [](const nlohmann::json& arguments) -> nlohmann::json {
        GtkWidget* item = itemOf(arguments);
        if (GtkWidget* parent = item ? gtk_widget_get_parent(item) : nullptr) gtk_container_remove(GTK_CONTAINER(parent), item);
        return nullptr;
    });
    link.handle("menu.setAction", [](const nlohmann::json& arguments) -> nlohmann::json {
        GtkWidget* item = itemOf(arguments);
        if (!item || !GTK_IS_MENU_ITEM(item)) return false;
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer id) {
                             postObjectEvent({{"kind", "menu"}, {"item", GPOINTER_TO_SIZE(id)}});
                         }), GSIZE_TO_POINTER(idOf(arguments, "item")));
        return true;
    });
}

GtkMenuShell* menuWithId(std::uint64_t id) {
    auto it = menus().menus.find(id);
    return it == menus().menus.end() ? nullptr : it->second;
}

}  // namespace quillon
