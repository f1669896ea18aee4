/*
 * Provides the page process's versions of the pasteboard, dock tile, file panels and status bar,
 * all forwarding to the app over one shared link client. Pasteboard and dock calls wait for the
 * answer, and a failed call reads as a default-constructed answer. File panels pair a random
 * request number with a stored handler, and the app's later PanelsAnswer message runs that handler
 * and removes it. Status items are tracked by the app's id through weak pointers, so a click
 * reaches an item only while the page still holds it. Dropping the last reference sends the app a
 * release.
 */
#include "shell/page/LinkShellServices.h"

#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"
#include "platform/StatusBar.h"
#include "platform/link/Link.h"

namespace quillon {
namespace {

class LinkPasteboard : public Pasteboard {
public:
    explicit LinkPasteboard(link::LinkClient& link) : link_(link) {}
    void setText(const std::optional<std::string>& text) override { link_.call(link::PasteboardSet{text}); }
    // A failed call falls back to a default-constructed answer and returns its text field.
    std::optional<std::string> text() override { return link_.call(link::PasteboardText{}).value_or({}).text; }

private:
    link::LinkClient& link_;
};

class LinkDockTile : public DockTile {
public:
    explicit LinkDockTile(link::LinkClient& link) : link_(link) {}
    void setBadgeLabel(const std::optional<std::string>& label) override { link_.call(link::DockSetBadge{label}); }
    std::optional<std::string> badgeLabel() const override { return link_.call(link::DockBadge{}).value_or({}).text; }

private:
    link::LinkClient& link_;
};

class LinkFilePanels : public FilePanels {
public:
    explicit LinkFilePanels(link::LinkClient& link) : link_(link) {
        link_.on([this](const link::PanelsAnswer& answer) {
            // Answers for requests this object never made, or already settled, are ignored.
            auto it = pending_.find(answer.request);
            if (it == pending_.end()) return;
            // The handler is moved out and its entry erased before it runs, so the handler can
            // start another request after its own entry is already gone.
            auto done = std::move(it->second);
            pending_.erase(it);
            done(answer.result);
        });
    }

    // The app's panels; the page closes none of them.
    Close runOpenPanel(const OpenOptions& options, OpenHandler done) override {
        // The request field is 0 here; ask fills in the real number.
        link::PanelsOpen call{0, options.files, options.directories, options.multiple, options.allowedTypes};
        ask(call, [done = std::move(done)](const nlohmann::json& result) {
            // A result that is not an array, including the null sent when the panel did not open,
            // reports no choice; entries that are not strings are dropped.
            if (!result.is_array()) return done(std::nullopt);
            std::vector<std::string> paths;
            for (const auto& path : result)
                if (path.is_string()) paths.push_back(path.get<std::string>());
            done(std::move(paths));
        });
        return {};
    }

    Close runSavePanel(const SaveOptions& options, SaveHandler done) override {
        link::PanelsSave call{0,           options.title,      options.prompt,       options.message, options.filename,
                              options.directory, options.createDirs, options.allowedTypes, options.window};
        ask(call, [done = std::move(done)](const nlohmann::json& result) {
            // A field missing from the answer becomes an empty string.
            if (!result.is_object()) return done(std::nullopt);
            const link::Arguments answer(result);
            auto text = [&](const char* key) { return answer.find<std::string>(key).value_or(""); };
            done(SaveResult{text("directory"), text("filePath"), text("filename")});
        });
        return {};
    }

private:
    template <class Panel>
    void ask(Panel call, std::function<void(const nlohmann::json&)> done) {
        // The generator is randomly seeded per object, so request numbers differ from one run to
        // the next.
        const std::uint64_t request = requests_();
        call.request = request;
        // The handler is stored before the call, so an answer message that arrives once the panel
        // is up finds it by number.
        pending_[request] = std::move(done);
        // The app answers at once that the panel is up; the result comes later.
        bool up = false;
        try {
            up = link_.call(call).value_or(false);
        } catch (...) {
            pending_.erase(request);
            throw;
        }
        // A false or failed answer settles the request at once with null. The lookup skips this if
        // an answer message has already run and removed the handler.
        if (!up) {
            auto it = pending_.find(request);
            if (it != pending_.end()) {
                auto handler = std::move(it->second);
                pending_.erase(it);
                handler(nullptr);
            }
        }
    }

    link::LinkClient& link_;
    std::mt19937_64 requests_{std::random_device{}()};
    std::map<std::uint64_t, std::function<void(const nlohmann::json&)>> pending_;
};

// The app's status area: each item is one of the app's, by the id that the
// app gave it, and goes with the last reference to it here.
class LinkStatusBar : public StatusBar {
public:
    explicit LinkStatusBar(link::LinkClient& link) : link_(link) {
        link_.on([this](const link::StatusBarClick& message) {
            auto it = items_.find(message.item);
            if (it == items_.end()) return;  // another page process's item
            if (auto item = it->second.lock()) item->click();
        });
    }

    std::shared_ptr<StatusBarItem> statusItemWithLength(double length) override {
        const std::uint64_t id = link_.call(link::StatusBarCreate{length}).value_or(0);
        auto item = std::make_shared<Item>(link_, id);
        // Expired entries are pruned on each creation, so items_ does not keep ids of items
        // already released.
        std::erase_if(items_, [](const auto& entry) { return entry.second.expired(); });
        // Id 0 means the app made no item: it is not registered, and update sends none of its
        // changes.
        if (id) items_[id] = item;
        return item;
    }

private:
    class Item : public StatusBarItem {
    public:
        Item(link::LinkClient& link, std::uint64_t id) : link_(link), id_(id) {}
        // Dropping the last reference tells the app to release its item.
        ~Item() override { update(link::StatusBarRelease{id_}); }

        void setImage(const std::optional<std::filesystem::path>& image, bool isTemplate) override {
            update(link::StatusBarSetImage{id_, pathText(image), isTemplate});
        }
        void setAlternateImage(const std::optional<std::filesystem::path>& image) override {
            update(link::StatusBarSetAlternateImage{id_, pathText(image)});
        }
        void setTitle(const std::string& title, double fontSize) override {
            update(link::StatusBarSetTitle{id_, title, fontSize});
        }
        // Menus of commands are the app's own; a page's items carry the menus it made.
        void setMenu(std::vector<StatusMenuItem>) override { attachMenu(0); }
        void attachMenu(std::uint64_t menuId) override { update(link::StatusBarSetMenu{id_, menuId}); }
        void setAction(std::function<void()> action) override {
            action_ = std::move(action);
            // The app learns whether clicks should be reported from whether the action is empty.
            update(link::StatusBarSetClickable{id_, static_cast<bool>(action_)});
        }
        void click() {
            auto action = action_;  // the action may drop this item
            if (action) action();
        }

    private:
        static std::optional<std::string> pathText(const std::optional<std::filesystem::path>& path) {
            return path ? std::optional(path->string()) : std::nullopt;
        }
        // Changes do not wait for the app.
        template <class Change>
        void update(const Change& change) {
            if (id_) link_.send(change);
        }

        link::LinkClient& link_;
        std::uint64_t id_;
        std::function<void()> action_;
    };

    link::LinkClient& link_;
    std::map<std::uint64_t, std::weak_ptr<Item>> items_;
};

}  // namespace

void installLinkShellServices(link::LinkClient& link) {
    // Each call replaces the process-wide service of its kind, and all four share the one link.
    Pasteboard::setGeneral(std::make_shared<LinkPasteboard>(link));
    DockTile::setShared(std::make_shared<LinkDockTile>(link));
    FilePanels::setShared(std::make_shared<LinkFilePanels>(link));
    StatusBar::setSystem(std::make_shared<LinkStatusBar>(link));
}

}  // namespace quillon
