#include "shell/window/ShellServiceLinkHandlers.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"
#include "platform/StatusBar.h"
#include "platform/link/Arguments.h"
#include "platform/link/Link.h"
#include "quillon/core/Bundle.h"

namespace quillon {
namespace {

// The status items of the page processes, by the id given them here, each
// with the page process that made it.
struct PageStatusItem {
    std::shared_ptr<StatusBarItem> item;
    link::Peer owner = link::Peer::none;
};

std::map<std::uint64_t, PageStatusItem>& pageStatusItems() {
    static auto* items = new std::map<std::uint64_t, PageStatusItem>();  // lives as long as the process
    return *items;
}

// An image of a page's item: a file among the application's resources only.
std::optional<std::filesystem::path> resourceImage(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const auto path = std::filesystem::path(*value).lexically_normal();
    const auto relative = path.lexically_relative(Bundle::main()->resourcesPath().lexically_normal());
    if (!path.is_absolute() || relative.empty() || *relative.begin() == "..") return std::nullopt;
    return path;
}

void installStatusBarHandlers(link::LinkServer& link) {
    link.handle("statusBar.create", [&link](const nlohmann::json& json) -> nlohmann::json {
        static std::uint64_t lastId = 0;
        const double length = link::Arguments(json).value("length", StatusBar::kVariableLength);
        pageStatusItems()[++lastId] = {StatusBar::system().statusItemWithLength(length), link.currentPeer()};
        return lastId;
    });
    link.handle("statusBar.update", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        const auto id = arguments.required<std::uint64_t>("item");
        const bool release = arguments.value("release", false);
        const auto image = arguments.optional<std::string>("image");
        const bool isTemplate = arguments.value("template", false);
        const auto alternateImage = arguments.optional<std::string>("alternateImage");
        const auto title = arguments.optional<std::string>("title");
        const double titleFontSize = arguments.value("titleFontSize", 0.0);
        const auto menu = arguments.optional<std::uint64_t>("menu");
        const auto clickable = arguments.optional<bool>("clickable");
        auto it = pageStatusItems().find(id);
        if (it == pageStatusItems().end() || it->second.owner != link.currentPeer()) return false;
        if (release) {
            pageStatusItems().erase(it);
            return true;
        }
        StatusBarItem& item = *it->second.item;
        if (arguments.contains("image")) item.setImage(resourceImage(image), isTemplate);
        if (arguments.contains("alternateImage")) item.setAlternateImage(resourceImage(alternateImage));
        if (title) item.setTitle(*title, titleFontSize);
        if (menu) item.attachMenu(*menu);
        if (clickable) {
            std::function<void()> action;
            if (*clickable)
                action = [&link, id, owner = it->second.owner] {
                    link.postTo(owner, "statusBar.click", {{"item", id}});
                };
            item.setAction(std::move(action));
        }
        return true;
    });
    // The items of a page process that ended leave the status area.
    link.onPeerClosed([](link::LinkServer::Peer peer) {
        std::erase_if(pageStatusItems(), [peer](const auto& entry) { return entry.second.owner == peer; });
    });
}

}  // namespace

void installShellServiceLinkHandlers(link::LinkServer& link) {
    installStatusBarHandlers(link);
    link.handle("pasteboard.set", [](const nlohmann::json& json) -> nlohmann::json {
        Pasteboard::general().setText(link::Arguments(json).optional<std::string>("text"));
        return true;
    });
    link.handle("pasteboard.text", [](const nlohmann::json&) -> nlohmann::json {
        auto text = Pasteboard::general().text();
        return text ? nlohmann::json{{"text", *text}} : nlohmann::json::object();
    });
    link.handle("dock.setBadge", [](const nlohmann::json& json) -> nlohmann::json {
        DockTile::shared().setBadgeLabel(link::Arguments(json).optional<std::string>("label"));
        return true;
    });
    link.handle("dock.badge", [](const nlohmann::json&) -> nlohmann::json {
        auto label = DockTile::shared().badgeLabel();
        return label ? nlohmann::json{{"label", *label}} : nlohmann::json::object();
    });
    // A panel's answer goes to the page process that asked, under its request.
    link.handle("panels.open", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        FilePanels::OpenOptions options;
        options.files = arguments.value("files", false);
        options.directories = arguments.value("directories", false);
        options.multiple = arguments.value("multiple", false);
        options.allowedTypes = arguments.optional<std::vector<std::string>>("allowedTypes");
        const auto request = arguments.required<std::uint64_t>("request");
        FilePanels::shared().runOpenPanel(options, [&link, peer = link.currentPeer(), request](
                                                       std::optional<std::vector<std::string>> paths) {
            link.postTo(peer, "panels.answer", {{"request", request}, {"result", paths ? nlohmann::json(*paths) : nullptr}});
        });
        return true;
    });
    link.handle("panels.save", [&link](const nlohmann::json& json) -> nlohmann::json {
        const link::Arguments arguments(json);
        FilePanels::SaveOptions options;
        options.title = arguments.optional<std::string>("title");
        options.prompt = arguments.optional<std::string>("prompt");
        options.message = arguments.optional<std::string>("message");
        options.filename = arguments.optional<std::string>("filename");
        options.directory = arguments.optional<std::string>("directory");
        options.createDirs = arguments.optional<bool>("createDirs");
        options.allowedTypes = arguments.optional<std::vector<std::string>>("allowedTypes");
        options.window = arguments.value<std::uint64_t>("window", 0);
        const auto request = arguments.required<std::uint64_t>("request");
        FilePanels::shared().runSavePanel(options, [&link, peer = link.currentPeer(), request](
                                                       std::optional<FilePanels::SaveResult> result) {
            nlohmann::json answer = nullptr;
            if (result)
                answer = {{"directory", result->directory}, {"filePath", result->filePath}, {"filename", result->filename}};
            link.postTo(peer, "panels.answer", {{"request", request}, {"result", answer}});
        });
        return true;
    });
}

}  // namespace quillon
