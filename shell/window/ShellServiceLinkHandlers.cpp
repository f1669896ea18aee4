#include "shell/window/ShellServiceLinkHandlers.h"

#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"
#include "platform/link/Link.h"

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

}  // namespace

void installShellServiceLinkHandlers(link::LinkServer& link) {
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
