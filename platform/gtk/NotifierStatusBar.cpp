/*
 * Shows this process's status items in the desktop panel over the session bus, each item a
 * StatusNotifierItem object with a dbusmenu menu beside it. NotifierStatusBar names each item and
 * hands it a shared IconFolders, and the item registers its object, publishes an empty menu, and
 * registers with the watcher each time one appears. Images are published by linking them into a
 * private folder in the user's runtime directory, whose path is sent as the icon theme path.
 * Folder names carry the process id and start time, so the first folder a process makes clears
 * folders left behind by runs that have ended.
 */
#include "platform/gtk/NotifierStatusBar.h"

#include <atomic>
#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include "quillon/core/ProcessIdentity.h"
#include "quillon/core/SystemLog.h"

namespace quillon::gtk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="NewIconThemePath"><arg name="icon_theme_path" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)";

// Parses the introspection XML once, keeps its only interface with a reference of its own, and
// never frees it, since every item registers with it.
GDBusInterfaceInfo* itemInterface() {
    static GDBusInterfaceInfo* info = [] {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        GDBusInterfaceInfo* interface = g_dbus_interface_info_ref(node->interfaces[0]);
        g_dbus_node_info_unref(node);
        return interface;
    }();
    return info;
}

// Object paths of this process's items; unique for the life of the process.
std::atomic<unsigned> lastItemNumber{0};

class NotifierItem : public StatusBarItem {
public:
    NotifierItem(std::string id, std::string appName, NotifierStatusBar::MenuLookup menus, ImageCheck images,
                 std::shared_ptr<NotifierStatusBar::IconFolders> iconFolders)
        : id_(std::move(id)), appName_(std::move(appName)), menus_(std::move(menus)), images_(std::move(images)),
          iconFolders_(std::move(iconFolders)) {
        // Numbers come from one process-wide counter, so paths run "/StatusNotifierItem/1",
        // "/StatusNotifierItem/2", each with "/Menu" under it.
        const std::string number = std::to_string(++lastItemNumber);
        path_ = "/StatusNotifierItem/" + number;
        menuPath_ = path_ + "/Menu";
        GError* error = nullptr;
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // Each early return leaves registration_ or server_ zero; emit and showMenu then do
        // nothing, so the item stays usable without being shown.
        if (!connection_) {
            SystemLog::log("Status item without session bus: %@", {error->message});
            g_error_free(error);
            return;
        }
        // GDBus keeps pointers to the vtable and to this item while the object is registered, so
        // the table is static and the destructor unregisters before the item goes.
        static const GDBusInterfaceVTable vtable = {&NotifierItem::onMethodCall, &NotifierItem::onGetProperty, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, path_.c_str(), itemInterface(), &vtable, this,
                                                          nullptr, &error);
        if (!registration_) {
            SystemLog::log("Status item not published: %@", {error->message});
            g_error_free(error);
            return;
        }
        // The panel reads the menu's path once: it stays the same, and a
        // missing menu is an empty one.
        server_ = dbusmenu_server_new(menuPath_.c_str());
        showMenu(nullptr);
        // The appeared callback runs for a watcher already on the bus and again for each new owner
        // of its name, so the item registers again whenever a panel restarts.
        watch_ = g_bus_watch_name_on_connection(connection_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &NotifierItem::onWatcherAppeared, nullptr, this, nullptr);
    }

    ~NotifierItem() override {
        if (watch_) g_bus_unwatch_name(watch_);
        if (registration_) {
            // Watchers forget an item only when its bus name goes; a passive
            // item is one that panels hide.
            status_ = "Passive";
            // Sent before unregistering, because emit needs registration_ to reach the bus.
            emit("NewStatus", g_variant_new("(s)", status_.c_str()));
            g_dbus_connection_unregister_object(connection_, registration_);
        }
        if (server_) g_object_unref(server_);
        if (ownMenu_) {
            gtk_widget_destroy(ownMenu_);
            g_object_unref(ownMenu_);
        }
        // Removing the links first empties the folder, since g_rmdir removes only an empty one.
        for (const auto& link : links_) g_unlink(link.c_str());
        if (!iconFolder_.empty()) g_rmdir(iconFolder_.c_str());
        if (connection_) g_object_unref(connection_);
    }

    void setImage(const std::optional<fs::path>& image, bool isTemplate) override {
        // Panels draw an icon in their own colours when its name ends in
        // "-symbolic": a template image is published under such a name.
        iconName_ = image ? publishIcon(*image, isTemplate ? "-symbolic" : "", attentionIconName_) : "";
        emit("NewIcon", nullptr);
    }

    void setAlternateImage(const std::optional<fs::path>& image) override {
        attentionIconName_ = image ? publishIcon(*image, "", iconName_) : "";
        emit("NewAttentionIcon", nullptr);
    }

    void setTitle(const std::string& title, double) override {
        // Panels draw the label in their own font: its size has no
        // counterpart on the bus.
        title_ = title;
        emit("XAyatanaNewLabel", g_variant_new("(ss)", title_.c_str(), ""));
        emit("NewTitle", nullptr);
    }

    void setMenu(std::vector<StatusMenuItem> items) override {
        GtkWidget* menu = gtk_menu_new();
        g_object_ref_sink(menu);
        // The handlers point into the list; moving the list keeps its entries in place.
        std::list<StatusMenuItem> entries(items.begin(), items.end());
        for (auto& entry : entries) {
            GtkWidget* widget = gtk_menu_item_new_with_label(entry.title.c_str());
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                 auto* command = static_cast<StatusMenuItem*>(data);
                                 if (command->action) command->action();
                             }), &entry);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        gtk_widget_show_all(menu);
        // The new menu is published before the old one is dropped. dropOwnMenu clears items_, so
        // the new entries are moved in only after it runs, or they would be cleared too.
        showMenu(GTK_MENU_SHELL(menu));
        dropOwnMenu();
        ownMenu_ = menu;
        items_ = std::move(entries);
    }

    void attachMenu(std::uint64_t menuId) override {
        // An id of zero, or no lookup, publishes an empty menu; the item's own menu is destroyed
        // either way.
        GtkMenuShell* menu = menuId && menus_ ? menus_(menuId) : nullptr;
        showMenu(menu);
        dropOwnMenu();
    }

    void setAction(std::function<void()> action) override { action_ = std::move(action); }

private:
    void emit(const char* signal, GVariant* parameters) {
        if (!registration_) {
            // g_variant_new returns a floating reference that no call takes over here; sinking it
            // and then unreffing it frees it.
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return;
        }
        g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), kItemInterface, signal, parameters, nullptr);
    }

    void showMenu(GtkMenuShell* menu) {
        if (!server_) return;
        // Records whether a real menu is shown: ItemIsMenu and the Activate handler both use this
        // flag.
        hasMenu_ = menu != nullptr;
        // A null shell becomes an empty root item, which the panel shows as no menu.
        DbusmenuMenuitem* root = menu ? dbusmenu_gtk_parse_menu_structure(GTK_WIDGET(menu)) : dbusmenu_menuitem_new();
        dbusmenu_server_set_root(server_, root);
        g_object_unref(root);
    }

    void dropOwnMenu() {
        if (!ownMenu_) return;
        GtkWidget* menu = ownMenu_;
        ownMenu_ = nullptr;
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        items_.clear();
    }

    // Links the image into this item's icon folder under its name plus the
    // suffix (another name than the other icon's), and answers that name; ""
    // when that fails.
    std::string publishIcon(const fs::path& image, const std::string& suffix, const std::string& otherIcon) {
        if (iconFolder_.empty()) {
            // The folder is made on the first image and its path is announced once, because the
            // folder then stays the same for the item's life.
            iconFolder_ = iconFolders_->make();
            if (iconFolder_.empty()) return {};
            emit("NewIconThemePath", g_variant_new("(s)", iconFolder_.c_str()));
        }
        // What cannot be loaded as an image leaves the item without it.
        if (!images_.isImage(image)) return {};
        std::string name = image.stem().string() + suffix;
        // Two images with the same stem would get the same name, for example "logo" for both the
        // main and the alternate image; the later one becomes "logo-2" so the two links do not
        // replace each other.
        if (name == otherIcon) name += "-2";
        const fs::path link = fs::path(iconFolder_) / (name + image.extension().string());
        std::error_code error;
        // An old link of the same name is removed first, because create_symlink fails if the path
        // already exists.
        fs::remove(link, error);
        fs::create_symlink(fs::absolute(image, error), link, error);
        if (error) return {};
        links_.push_back(link.string());
        return name;
    }

    GVariant* property(const std::string& name) const {
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(id_.c_str());
        if (name == "Title") {
            // The panel title falls back from the item's title to the application's name and then
            // to the item's id, so an untitled item of an app named "Notes" shows "Notes".
            const std::string& shown = !title_.empty() ? title_ : !appName_.empty() ? appName_ : id_;
            return g_variant_new_string(shown.c_str());
        }
        if (name == "Status") return g_variant_new_string(status_.c_str());
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconName") return g_variant_new_string(iconName_.c_str());
        if (name == "IconThemePath") return g_variant_new_string(iconFolder_.c_str());
        if (name == "AttentionIconName") return g_variant_new_string(attentionIconName_.c_str());
        // A click shows the menu when there is one, or nothing else to do.
        if (name == "ItemIsMenu") return g_variant_new_boolean(hasMenu_ || !action_);
        if (name == "Menu") return g_variant_new_object_path(menuPath_.c_str());
        if (name == "XAyatanaLabel") return g_variant_new_string(title_.c_str());
        if (name == "XAyatanaLabelGuide") return g_variant_new_string("");
        return nullptr;
    }

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError** error, gpointer self) {
        GVariant* value = static_cast<NotifierItem*>(self)->property(name);
        // Returns null for a name the interface does not list, and GDBus replies with the error
        // set here.
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return value;
    }

    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
        auto* item = static_cast<NotifierItem*>(self);
        // Every method gets an empty reply at once, before any action runs, so the panel is never
        // left waiting on the action.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A click runs the action of an item without a menu; the other
        // requests (menu, scrolling) have nothing to do here.
        if (g_strcmp0(method, "Activate") == 0 && item->action_ && !item->hasMenu_) {
            auto action = item->action_;  // the action may replace itself
            action();
        }
    }

    static void onWatcherAppeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer self) {
        auto* item = static_cast<NotifierItem*>(self);
        // The path is copied to the heap for the reply callback, which deletes it and may run
        // after this item is gone.
        auto* path = new std::string(item->path_);
        g_dbus_connection_call(connection, owner, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", path->c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               [](GObject* source, GAsyncResult* result, gpointer data) {
                                   std::unique_ptr<std::string> path(static_cast<std::string*>(data));
                                   GError* error = nullptr;
                                   GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                                   if (reply) g_variant_unref(reply);
                                   if (!error) return;
                                   // A failed registration is only logged; the next appearance of
                                   // a watcher tries again.
                                   SystemLog::log("Status item %@ not registered: %@", {*path, error->message});
                                   g_error_free(error);
                               },
                               path);
    }

    std::string id_;
    std::string appName_;
    NotifierStatusBar::MenuLookup menus_;
    ImageCheck images_;
    std::shared_ptr<NotifierStatusBar::IconFolders> iconFolders_;
    std::string path_, menuPath_;
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    guint watch_ = 0;
    DbusmenuServer* server_ = nullptr;
    // True while a parsed menu, not the empty root, is published.
    bool hasMenu_ = false;

    // Set to "Passive" only in the destructor.
    std::string status_ = "Active";
    std::string title_;
    std::string iconName_, attentionIconName_;
    std::string iconFolder_;
    // Every link made, so the destructor can remove them before removing the folder.
    std::vector<std::string> links_;
    std::function<void()> action_;
    // The menu built from commands, and the commands its handlers point into.
    GtkWidget* ownMenu_ = nullptr;
    std::list<StatusMenuItem> items_;
};

}  // namespace

NotifierStatusBar::NotifierStatusBar(std::string identifier, std::string appName, MenuLookup menus, ImageCheck images)
    : identifier_(std::move(identifier)), appName_(std::move(appName)), menus_(std::move(menus)),
      images_(std::move(images)) {}

// Items hold the same IconFolders through shared_ptr, so the object outlives this bar even though
// its folders are removed here.
NotifierStatusBar::~NotifierStatusBar() { iconFolders_->removeAll(); }

namespace {
// Shared by make(), which builds folder names with it, and runOf(), which reads them back.
constexpr std::string_view kIconFolderPrefix = "quillon-icons-";

// "<pid>-<start time>-" of this process: the part of its folders' names that
// names the run.
std::string runName() {
    const pid_t self = ::getpid();
    // An unknown start time is written as 0, which runOf still reads as a start time.
    return std::to_string(self) + "-" + std::to_string(ProcessIdentity::startTime(self).value_or(0)) + "-";
}

// The run that a folder's name names: "quillon-icons-<pid>-<start time>-XXXXXX".
std::optional<std::pair<pid_t, std::uint64_t>> runOf(std::string_view name) {
    // Example: "quillon-icons-1234-987654-aB3xYz" gives pid 1234 and start time 987654; the six
    // random characters after the last dash are not read.
    if (!name.starts_with(kIconFolderPrefix)) return std::nullopt;
    name.remove_prefix(kIconFolderPrefix.size());
    std::int64_t pid = 0;
    std::uint64_t start = 0;
    auto [afterPid, pidError] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Each number must have digits and be followed by a dash; a name that ends right after a
    // number is refused.
    if (pidError != std::errc() || afterPid == name.data() + name.size() || *afterPid != '-') return std::nullopt;
    const char* end = name.data() + name.size();
    auto [afterStart, startError] = std::from_chars(afterPid + 1, end, start);
    if (startError != std::errc() || afterStart == afterPid + 1 || afterStart == end || *afterStart != '-' ||
        !ProcessIdentity::isValidPid(pid))
        return std::nullopt;
    return std::make_pair(static_cast<pid_t>(pid), start);
}
}  // namespace

void NotifierStatusBar::IconFolders::removeLeftovers(const std::string& runtimeFolder) {
    const std::string boot = ProcessIdentity::bootId();
    std::error_code error;
    for (fs::directory_iterator it(runtimeFolder, error), end; !error && it != end; it.increment(error)) {
        const auto run = runOf(it->path().filename().string());
        if (!run) continue;
        // A real folder of this user's (never a link), of a run that has ended.
        struct stat info {};
        // lstat does not follow links, so a symlink fails S_ISDIR; folders owned by other users
        // are skipped.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
        // ProcessIdentity::isAlive is given the pid, start time and boot id; a folder is removed
        // only when it reports that run as not alive.
        if (ProcessIdentity::isAlive(run->first, run->second, boot)) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

std::string NotifierStatusBar::IconFolders::make() {
    static std::once_flag leftoversRemoved;
    // call_once runs the cleanup once per process, before the first folder is made, even if items
    // are created from several threads.
    std::call_once(leftoversRemoved, [] { removeLeftovers(g_get_user_runtime_dir()); });
    const std::string pattern =
        (fs::path(g_get_user_runtime_dir()) / (std::string(kIconFolderPrefix) + runName() + "XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // The buffer must be writable and NUL-terminated, because g_mkdtemp writes the chosen name
    // into it.
    if (!g_mkdtemp(buffer.data())) return {};
    folders_.emplace_back(buffer.data());
    return folders_.back();
}

void NotifierStatusBar::IconFolders::removeAll() {
    std::error_code ignored;
    for (const auto& folder : folders_) fs::remove_all(folder, ignored);
    folders_.clear();
}

std::shared_ptr<StatusBarItem> NotifierStatusBar::statusItemWithLength(double) {
    // Panels size an item to its content: every item is of variable length.
    std::string name = identifier_;
    // The first item gets the identifier as it is; made_ is 1 when the second is made and becomes
    // 2, so the second is "<id>-2" and the third "<id>-3".
    if (made_++ > 0) name += "-" + std::to_string(made_);
    return std::make_shared<NotifierItem>(name, appName_, menus_, images_, iconFolders_);
}

}  // namespace quillon::gtk
