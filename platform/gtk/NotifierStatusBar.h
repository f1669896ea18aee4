#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/StatusBar.h"
#include "platform/gtk/ImageCheck.h"

namespace quillon::gtk {

// The desktop's status area: each item is a StatusNotifierItem on the session
// bus that registers with the panel's watcher (again whenever a watcher
// appears), publishes its menu over dbusmenu and hears the panel's clicks.
class NotifierStatusBar : public StatusBar {
public:
    // The menus that items can be given by id (StatusBarItem::attachMenu).
    using MenuLookup = std::function<GtkMenuShell*(std::uint64_t id)>;

    // Items are named after the identifier (the first one exactly); an item
    // without a title of its own shows the application's name to the panel.
    // An item's image is published only when the image check reads it.
    explicit NotifierStatusBar(std::string identifier, std::string appName = {}, MenuLookup menus = {},
                               ImageCheck images = ImageCheck());
    // Removes the items' icon folders, also those of items still alive.
    ~NotifierStatusBar() override;
    std::shared_ptr<StatusBarItem> statusItemWithLength(double length) override;

    // The icon folders that the items made in the user's runtime folder.
    class IconFolders {
    public:
        // A new private folder; "" when it cannot be made. The first one
        // made by a process clears the way: see removeLeftovers().
        std::string make();
        void removeAll();
        // Removes from the runtime folder the icon folders of this user's
        // runs that have ended without removing theirs (a SIGKILL, a crash).
        // A folder's name says which run made it (its process id and start
        // time); folders of running instances, of other users and of any
        // other name stay.
        static void removeLeftovers(const std::string& runtimeFolder);

    private:
        std::vector<std::string> folders_;
    };

private:
    std::string identifier_;
    std::string appName_;
    MenuLookup menus_;
    ImageCheck images_;
    std::shared_ptr<IconFolders> iconFolders_ = std::make_shared<IconFolders>();
    unsigned made_ = 0;
};

}  // namespace quillon::gtk
