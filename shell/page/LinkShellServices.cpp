#include "shell/page/LinkShellServices.h"

#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"
#include "platform/StatusBar.h"
#include "platform/link/Link.h"
#include "platform/link/Arguments.h"

namespace quillon {
namespace {

nlohmann::json textOrNull(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nullptr; }

class LinkPasteboard : public Pasteboard {
public:
    explicit LinkPasteboard(link::LinkClient& link) : link_(link) {}
    void setText(const std::optional<std::string>& text) override { link_.call("pasteboard.set", {{"text", textOrNull(text)}}); }
    std::optional<std::string> text() override {
        const nlohmann::json reply = link_.call("pasteboard.text");
        return link::Arguments(reply).find<std::string>("text");
    }

private:
    link::LinkClient& link_;
};

class LinkDockTile : public DockTile {
public:
    explicit LinkDockTile(link::LinkClient& link) : link_(link) {}
    void setBadgeLabel(const std::optional<std::string>& label) override {
        link_.call("dock.setBadge", {{"label", textOrNull(label)}});
    }
    std::optional<std::string> badgeLabel() const override {
        const nlohmann::json reply = link_.call("dock.badge");
        return link::Arguments(reply).find<std::string>("label");
    }

private:
    link::LinkClient& link_;
};

class LinkFilePanels : public FilePanels {
public:
    explicit LinkFilePanels(link::LinkClient& link) : link_(link) {
        link_.on("panels.answer", [this](const nlohmann::json& answer) {
            const link::Arguments arguments(answer);
            auto it = pending_.find(arguments.required<std::uint64_t>("request"));
            if (it == pending_.end()) return;  // a panel of an earlier connection
            const auto result = arguments.value("result", nlohmann::json());
            auto done = std::move(it->second);
            pending_.erase(it);
            done(result);
        });
    }

    void runOpenPanel(const OpenOptions& options, OpenHandler done) override {
        nlohmann::json arguments = {{"files", options.files}, {"directories", options.directories},
                                    {"multiple", options.multiple}, {"allowedTypes", nullptr}};
        if (options.allowedTypes) arguments["allowedTypes"] = *options.allowedTypes;
        ask("panels.open", std::move(arguments), [done = std::move(done)](const nlohmann::json& result) {
            if (!result.is_array()) return done(std::nullopt);
            std::vector<std::string> paths;
            for (const auto& path : result)
                if (path.is_string()) paths.push_back(path.get<std::string>());
            done(std::move(paths));
        });
    }

    void runSavePanel(const SaveOptions& options, SaveHandler done) override {
        nlohmann::json arguments = {{"title", textOrNull(options.title)},       {"prompt", textOrNull(options.prompt)},
                                    {"message", textOrNull(options.message)},   {"filename", textOrNull(options.filename)},
                                    {"directory", textOrNull(options.directory)}, {"createDirs", nullptr},
                                    {"allowedTypes", nullptr},                  {"window", options.window}};
        if (options.createDirs) arguments["createDirs"] = *options.createDirs;
        if (options.allowedTypes) arguments["allowedTypes"] = *options.allowedTypes;
        ask("panels.save", std::move(arguments), [done = std::move(done)](const nlohmann::json& result) {
            if (!result.is_object()) return done(std::nullopt);
            const link::Arguments answer(result);
            auto text = [&](const char* key) { return answer.find<std::string>(key).value_or(""); };
            done(SaveResult{text("directory"), text("filePath"), text("filename")});
        });
    }

private:
    void ask(const std::string& name, nlohmann::json arguments, std::function<void(const nlohmann::json&)> done) {
        const std::uint64_t request = requests_();
        arguments["request"] = request;
        pending_[request] = std::move(done);
        // The app answers at once that the panel is up; the result comes later.
        nlohmann::json reply;
        try {
            reply = link_.call(name, arguments);
        } catch (...) {
            pending_.erase(request);
            throw;
        }
        if (reply != true) {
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
        link_.on("statusBar.click", [this](const nlohmann::json& message) {
            auto it = items_.find(link::Arguments(message).required<std::uint64_t>("item"));
            if (it == items_.end()) return;  // another page process's item
            if (auto item = it->second.lock()) item->click();
        });
    }

    std::shared_ptr<StatusBarItem> statusItemWithLength(double length) override {
        const nlohmann::json reply = link_.call("statusBar.create", {{"length", length}});
        const std::uint64_t id = reply.is_number_unsigned() ? reply.get<std::uint64_t>() : 0;
        auto item = std::make_shared<Item>(link_, id);
        std::erase_if(items_, [](const auto& entry) { return entry.second.expired(); });
        if (id) items_[id] = item;
        return item;
    }

private:
    class Item : public StatusBarItem {
    public:
        Item(link::LinkClient& link, std::uint64_t id) : link_(link), id_(id) {}
        ~Item() override { update({{"release", true}}); }

        void setImage(const std::optional<std::filesystem::path>& image, bool isTemplate) override {
            update({{"image", pathOrNull(image)}, {"template", isTemplate}});
        }
        void setAlternateImage(const std::optional<std::filesystem::path>& image) override {
            update({{"alternateImage", pathOrNull(image)}});
        }
        void setTitle(const std::string& title, double fontSize) override {
            update({{"title", title}, {"titleFontSize", fontSize}});
        }
        // Menus of commands are the app's own; a page's items carry the menus it made.
        void setMenu(std::vector<StatusMenuItem>) override { attachMenu(0); }
        void attachMenu(std::uint64_t menuId) override { update({{"menu", menuId}}); }
        void setAction(std::function<void()> action) override {
            action_ = std::move(action);
            update({{"clickable", static_cast<bool>(action_)}});
        }
        void click() {
            auto action = action_;  // the action may drop this item
            if (action) action();
        }

    private:
        static nlohmann::json pathOrNull(const std::optional<std::filesystem::path>& path) {
            return path ? nlohmann::json(path->string()) : nlohmann::json();
        }
        void update(nlohmann::json changes) {
            if (!id_) return;
            changes["item"] = id_;
            link_.send("statusBar.update", changes);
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
    Pasteboard::setGeneral(std::make_shared<LinkPasteboard>(link));
    DockTile::setShared(std::make_shared<LinkDockTile>(link));
    FilePanels::setShared(std::make_shared<LinkFilePanels>(link));
    StatusBar::setSystem(std::make_shared<LinkStatusBar>(link));
}

}  // namespace quillon
