/*
 * Backs each status item with its own application indicator and rebuilds its GTK menu on every
 * setMenu. Template images are published under a "-symbolic" name through a symbolic link. The
 * link lives in a private folder under the user's runtime directory, which the item removes when
 * it is destroyed. The bar's only part is giving each item a distinct indicator id.
 */
#include "platform/gtk/AppIndicatorStatusBar.h"

#include <list>

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

namespace quillon::gtk {
namespace {

class AppIndicatorStatusItem : public StatusItem {
public:
    // The icon name starts empty and the status is set active, so the item shows as soon as it
    // exists.
    explicit AppIndicatorStatusItem(const std::string& identifier) {
        indicator_ = app_indicator_new(identifier.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // The host shows no menu until there is one.
        setMenu({});
    }
    ~AppIndicatorStatusItem() override {
        g_object_unref(indicator_);
        if (menu_) gtk_widget_destroy(menu_);
        if (!iconFolder_.empty()) {
            g_unlink(iconLink_.c_str());
            g_rmdir(iconFolder_.c_str());
        }
    }

    void setImage(const std::optional<std::filesystem::path>& image, bool isTemplate) override {
        if (!image) {
            app_indicator_set_icon_full(indicator_, "", nullptr);
            return;
        }
        // Example: "/x/tray.png" as a template becomes the link "tray-symbolic.png" in the private
        // folder, with that folder as theme path and "tray-symbolic" as icon name; if the link
        // cannot be made, plain "tray" from "/x" is used.
        std::filesystem::path folder = image->parent_path();
        std::string name = image->stem().string();
        // Panels draw an icon in their own colours when its name ends in
        // "-symbolic": a template image is published under such a name.
        if (isTemplate && linkAsSymbolic(*image)) {
            folder = iconFolder_;
            name += "-symbolic";
        }
        app_indicator_set_icon_theme_path(indicator_, folder.c_str());
        app_indicator_set_icon_full(indicator_, name.c_str(), nullptr);
    }

    void setMenu(std::vector<StatusMenuItem> items) override {
        GtkWidget* menu = gtk_menu_new();
        // Sinking the floating reference makes this item own the menu; the old menu is swapped out
        // only after the indicator holds the new one, then destroyed and unreferenced.
        g_object_ref_sink(menu);
        // Items are copied into a std::list, whose elements never move, because each widget's
        // activate handler keeps a pointer to its item.
        items_.assign(items.begin(), items.end());
        for (auto& item : items_) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                 auto* entry = static_cast<StatusMenuItem*>(data);
                                 if (entry->action) entry->action();
                             }), &item);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
        menu_ = menu;
    }

private:
    bool linkAsSymbolic(const std::filesystem::path& image) {
        if (iconFolder_.empty()) {
            const std::string pattern =
                (std::filesystem::path(g_get_user_runtime_dir()) / "quillon-icons-XXXXXX").string();
            std::vector<char> buffer(pattern.begin(), pattern.end());
            buffer.push_back('\0');
            if (!g_mkdtemp(buffer.data())) return false;
            iconFolder_ = buffer.data();
        }
        // Only one link is kept per item: the previous image's link is removed before a new one is
        // made.
        if (!iconLink_.empty()) g_unlink(iconLink_.c_str());
        iconLink_ = (std::filesystem::path(iconFolder_) /
                     (image.stem().string() + "-symbolic" + image.extension().string())).string();
        std::error_code error;
        std::filesystem::create_symlink(std::filesystem::absolute(image, error), iconLink_, error);
        return !error;
    }

    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    // The menu's signal handlers point into this list; it changes only with the menu.
    std::list<StatusMenuItem> items_;
    std::string iconFolder_;
    std::string iconLink_;
};

}  // namespace

AppIndicatorStatusBar::AppIndicatorStatusBar(std::string identifier) : identifier_(std::move(identifier)) {}

std::shared_ptr<StatusItem> AppIndicatorStatusBar::statusItemWithLength(double) {
    // The indicator sizes itself to its content: every item is of variable length.
    std::string name = identifier_;
    // The first item takes the identifier itself; later ones add the running count: "app", then
    // "app-2", "app-3". The length is ignored.
    if (made_++ > 0) name += "-" + std::to_string(made_);
    return std::make_shared<AppIndicatorStatusItem>(name);
}

}  // namespace quillon::gtk
