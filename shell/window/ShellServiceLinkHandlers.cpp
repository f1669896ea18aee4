#include "shell/window/ShellServiceLinkHandlers.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"
#include "platform/StatusBar.h"
#include "platform/link/Link.h"
#include "quillon/core/Bundle.h"

namespace quillon {
namespace {

std::optional<std::string> textOf(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object() || !arguments.contains(key) || !arguments[key].is_string()) return std::nullopt;
    return arguments[key].get<std::string>();
}

std::optional<std::vector<std::string>> typesOf(const nlohmann::json& arguments) {
    if (!arguments.is_object() || !arguments.contains("allowedTypes") || !arguments["allowedTypes"].is_array())
        return std::nullopt;
    std::vector<std::string> types;
    for (const auto& type : arguments["allowedTypes"])
        if (type.is_string()) types.push_back(type.get<std::string>());
    return types;
}

// The status items of the page processes, by the id given them here, each
// with the page process that made it.
struct PageStatusItem {
    std::shared_ptr<StatusBarItem> item;
    link::LinkServer::Peer owner = nullptr;
};

std::map<std::uint64_t, PageStatusItem>& pageStatusItems() {
    static auto* items = new std::map<std::uint64_t, PageStatusItem>();  // lives as long as the process
    return *items;
}

// An image of a page's item: a file among the application's resources only.
std::optional<std::filesystem::path> resourceImage(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto path = std::filesystem::path(value.get<std::string>()).lexically_normal();
    const auto relative = path.lexically_relative(Bundle::main()->resourcesPath().lexically_normal());
    if (!path.is_absolute() || relative.empty() || *relative.begin() == "..") return std::nullopt;
    return path;
}

void installStatusBarHandlers(link::LinkServer& link) {
    link.handle("statusBar.create", [&link](const nlohmann::json& arguments) -> nlohmann::json {
        static std::uint64_t lastId = 0;
        const double length = arguments.is_object() && arguments["length"].is_number() ? arguments["length"].get<double>()
                                                                                      : StatusBar::kVariableLength;
        pageStatusItems()[++lastId] = {StatusBar::system().statusItemWithLength(length), link.currentPeer()};
        return lastId;
    });
    link.handle("statusBar.update", [&link](const nlohmann::json& arguments) -> nlohmann::json {
        if (!arguments.is_object() || !arguments["item"].is_number_unsigned()) return false;
        const auto id = arguments["item"].get<std::uint64_t>();
        auto it = pageStatusItems().find(id);
        if (it == pageStatusItems().end() || it->second.owner != link.currentPeer()) return false;
        if (arguments.value("release", false)) {
            pageStatusItems().erase(it);
            return true;
        }
        StatusBarItem& item = *it->second.item;
        if (arguments.contains("image")) item.setImage(resourceImage(arguments["image"]), arguments.value("template", false));
        if (arguments.contains("alternateImage")) item.setAlternateImage(resourceImage(arguments["alternateImage"]));
        if (auto title = textOf(arguments, "title"))
            item.setTitle(*title, arguments["titleFontSize"].is_number() ? arguments["titleFontSize"].get<double>() : 0);
        if (arguments["menu"].is_number_unsigned()) item.attachMenu(arguments["menu"].get<std::uint64_t>());
        if (arguments["clickable"].is_boolean()) {
            std::function<void()> action;
            if (arguments["clickable"].get<bool>())
                action = [&link, id] { link.post("statusBar.click", {{"item", id}}); };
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
    link.handle("pasteboard.set", [](const nlohmann::json& arguments) -> nlohmann::json {
        Pasteboard::general().setText(textOf(arguments, "text"));
        return true;
    });
    link.handle("pasteboard.text", [](const nlohmann::json&) -> nlohmann::json {
        auto text = Pasteboard::general().text();
        return text ? nlohmann::json{{"text", *text}} : nlohmann::json::object();
    });
    link.handle("dock.setBadge", [](const nlohmann::json& arguments) -> nlohmann::json {
        DockTile::shared().setBadgeLabel(textOf(arguments, "label"));
        return true;
    });
    link.handle("dock.badge", [](const nlohmann::json&) -> nlohmann::json {
        auto label = DockTile::shared().badgeLabel();
        return label ? nlohmann::json{{"label", *label}} : nlohmann::json::object();
    });
    link.handle("panels.open", [&link](const nlohmann::json& arguments) -> nlohmann::json {
        FilePanels::OpenOptions options;
        options.files = arguments.value("files", false);
        options.directories = arguments.value("directories", false);
        options.multiple = arguments.value("multiple", false);
        options.allowedTypes = typesOf(arguments);
        const auto request = arguments.value("request", std::uint64_t{0});
        FilePanels::shared().runOpenPanel(options, [&link, request](std::optional<std::vector<std::string>> paths) {
            link.post("panels.answer", {{"request", request}, {"result", paths ? nlohmann::json(*paths) : nullptr}});
        });
        return true;
    });
    link.handle("panels.save", [&link](const nlohmann::json& arguments) -> nlohmann::json {
        FilePanels::SaveOptions options;
        options.title = textOf(arguments, "title");
        options.prompt = textOf(arguments, "prompt");
        options.message = textOf(arguments, "message");
        options.filename = textOf(arguments, "filename");
        options.directory = textOf(arguments, "directory");
        if (arguments.is_object() && arguments.contains("createDirs") && arguments["createDirs"].is_boolean())
            options.createDirs = arguments["createDirs"].get<bool>();
        options.allowedTypes = typesOf(arguments);
        options.window = arguments.value("window", std::uint64_t{0});
        const auto request = arguments.value("request", std::uint64_t{0});
        FilePanels::shared().runSavePanel(options, [&link, request](std::optional<FilePanels::SaveResult> result) {
            nlohmann::json answer = nullptr;
            if (result)
                answer = {{"directory", result->directory}, {"filePath", result->filePath}, {"filename", result->filename}};
            link.post("panels.answer", {{"request", request}, {"result", answer}});
        });
        return true;
    });
}

}  // namespace quillon
