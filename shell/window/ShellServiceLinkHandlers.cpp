#include "shell/window/ShellServiceLinkHandlers.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"
#include "platform/StatusBar.h"
#include "platform/link/Link.h"
#include "quillon/core/Bundle.h"
#include "shell/window/ObjectHost.h"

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

// The panels that are up, each with the page process that asked for it:
// the panels of a page process that went are closed, never left to answer
// nobody.
struct OpenPanel {
    link::Peer owner = link::Peer::none;
    FilePanels::Close close;
};
std::map<std::uint64_t, OpenPanel>& openPanels() {
    static auto* panels = new std::map<std::uint64_t, OpenPanel>();  // lives as long as the process
    return *panels;
}

// Runs a panel for a page process; `run` gets the answer's handler, which
// takes the panel's entry out before it answers.
template <class Run, class Answer>
void runPanel(link::Peer owner, Run run, Answer answer) {
    static std::uint64_t lastPanel = 0;
    const std::uint64_t panel = ++lastPanel;
    openPanels()[panel] = {owner, {}};
    FilePanels::Close close = run([panel, answer = std::move(answer)](auto result) {
        openPanels().erase(panel);
        answer(std::move(result));
    });
    // Still up (it may have answered at once).
    if (auto it = openPanels().find(panel); it != openPanels().end()) it->second.close = std::move(close);
}

void closePanelsOf(link::Peer peer) {
    std::vector<FilePanels::Close> closing;
    for (auto it = openPanels().begin(); it != openPanels().end();)
        if (it->second.owner == peer) {
            if (it->second.close) closing.push_back(std::move(it->second.close));
            it = openPanels().erase(it);
        } else {
            ++it;
        }
    for (const auto& close : closing) close();
}

// The item of that id when it is the page process's.
StatusBarItem* ownItem(std::uint64_t id, link::Peer peer) {
    auto it = pageStatusItems().find(id);
    return it == pageStatusItems().end() || it->second.owner != peer ? nullptr : it->second.item.get();
}

void installStatusBarHandlers(link::LinkServer& link) {
    link.handle([](const link::StatusBarCreate& call, link::Peer peer) {
        static std::uint64_t lastId = 0;
        pageStatusItems()[++lastId] = {StatusBar::system().statusItemWithLength(call.length.value_or(StatusBar::kVariableLength)), peer};
        return lastId;
    });
    link.handle([](const link::StatusBarSetImage& call, link::Peer peer) {
        StatusBarItem* item = ownItem(call.item, peer);
        if (item) item->setImage(resourceImage(call.image), call.isTemplate.value_or(false));
        return item != nullptr;
    });
    link.handle([](const link::StatusBarSetAlternateImage& call, link::Peer peer) {
        StatusBarItem* item = ownItem(call.item, peer);
        if (item) item->setAlternateImage(resourceImage(call.image));
        return item != nullptr;
    });
    link.handle([](const link::StatusBarSetTitle& call, link::Peer peer) {
        StatusBarItem* item = ownItem(call.item, peer);
        if (item) item->setTitle(call.title, call.fontSize.value_or(0));
        return item != nullptr;
    });
    // A menu of the page process's own, or one of the app's.
    link.handle([](const link::StatusBarSetMenu& call, link::Peer peer) {
        StatusBarItem* item = ownItem(call.item, peer);
        if (item) item->attachMenu(menuKey(peer, call.menu));
        return item != nullptr;
    });
    link.handle([&link](const link::StatusBarSetClickable& call, link::Peer peer) {
        StatusBarItem* item = ownItem(call.item, peer);
        if (!item) return false;
        std::function<void()> action;
        if (call.clickable)
            action = [&link, id = call.item, peer] { link.postTo(peer, link::StatusBarClick{id}); };
        item->setAction(std::move(action));
        return true;
    });
    link.handle([](const link::StatusBarRelease& call, link::Peer peer) {
        if (!ownItem(call.item, peer)) return false;
        pageStatusItems().erase(call.item);
        return true;
    });
    // The items of a page process that ended leave the status area.
    link.onPeerClosed([](link::Peer peer) {
        std::erase_if(pageStatusItems(), [peer](const auto& entry) { return entry.second.owner == peer; });
    });
}

}  // namespace

void installShellServiceLinkHandlers(link::LinkServer& link) {
    installStatusBarHandlers(link);
    link.handle([](const link::PasteboardSet& call, link::Peer) {
        Pasteboard::general().setText(call.text);
        return true;
    });
    link.handle([](const link::PasteboardText&, link::Peer) { return link::OptionalText{Pasteboard::general().text()}; });
    link.handle([](const link::DockSetBadge& call, link::Peer) {
        DockTile::shared().setBadgeLabel(call.label);
        return true;
    });
    link.handle([](const link::DockBadge&, link::Peer) { return link::OptionalText{DockTile::shared().badgeLabel()}; });
    // A panel's answer goes to the page process that asked, under its request.
    link.handle([&link](const link::PanelsOpen& call, link::Peer peer) {
        FilePanels::OpenOptions options;
        options.files = call.files.value_or(false);
        options.directories = call.directories.value_or(false);
        options.multiple = call.multiple.value_or(false);
        options.allowedTypes = call.allowedTypes;
        runPanel(
            peer, [&options](FilePanels::OpenHandler done) { return FilePanels::shared().runOpenPanel(options, std::move(done)); },
            [&link, peer, request = call.request](std::optional<std::vector<std::string>> paths) {
                link.postTo(peer, link::PanelsAnswer{request, paths ? nlohmann::json(*paths) : nlohmann::json()});
            });
        return true;
    });
    link.handle([&link](const link::PanelsSave& call, link::Peer peer) {
        FilePanels::SaveOptions options;
        options.title = call.title;
        options.prompt = call.prompt;
        options.message = call.message;
        options.filename = call.filename;
        options.directory = call.directory;
        options.createDirs = call.createDirs;
        options.allowedTypes = call.allowedTypes;
        options.window = call.window.value_or(0);
        runPanel(
            peer, [&options](FilePanels::SaveHandler done) { return FilePanels::shared().runSavePanel(options, std::move(done)); },
            [&link, peer, request = call.request](std::optional<FilePanels::SaveResult> result) {
                nlohmann::json answer = nullptr;
                if (result)
                    answer = {{"directory", result->directory}, {"filePath", result->filePath}, {"filename", result->filename}};
                link.postTo(peer, link::PanelsAnswer{request, answer});
            });
        return true;
    });
    link.onPeerClosed(closePanelsOf);
}

}  // namespace quillon
