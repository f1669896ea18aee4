#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/link/Link.h"

namespace quillon {

// The app side of the page's script objects (`Tessiro`, `Tessiro.Window`,
// `Tessiro.Menu` and the menus, `Notify`): the link calls by which they reach
// windows, menus and the desktop's services; the app reports back to them
// with the messages window.event, app.event and menu.chosen.
void installWindowHandlers(link::LinkServer& link);
void installAppHandlers(link::LinkServer& link);
void installMenuHandlers(link::LinkServer& link);

// The notifications of `Tessiro` and `Notify` in the default notification
// center; withdrawal by the "id" of their user information, or all for "*",
// answering the "id" values of those withdrawn.
void postUserNotification(const link::NotificationsPost& options);
nlohmann::json withdrawUserNotifications(const std::string& identifier);

// An alert with a message and an informative text below it, attached to the
// main window while that is shown; nothing waits for its answer.
void showSheet(const std::string& title, const std::string& content);

// Where an application lives, as the file URL that "appActivated" reports:
// its bundle folder when its executable is in one, else the desktop entry it
// was started from when the desktop says so, else its executable.
std::string applicationLocation(long pid, const std::filesystem::path& executable);
// Marks the window as asking for attention for a moment, unless a window of
// the application is active.
void requestUserAttention(GtkWindow* window);

// The application's main menu as the menu bar of that window.
void attachMainMenu(GtkWindow* window);
// The main menu's key equivalents work in the window (every shell window has them).
void addMainMenuKeys(GtkWindow* window);
// An item of the application's menu, above quitting.
void addApplicationMenuItem(const std::string& title, std::function<void()> action);
// A menu that a page process made or reached (one of the app's), by its id;
// none for an unknown id or another page process's menu.
GtkMenuShell* menuWithId(link::Peer peer, std::uint64_t id);
// An app-wide key for such a menu, never reused (0 for none), and the menu
// of a key while it is kept: how a status item is given a page's menu.
std::uint64_t menuKey(link::Peer peer, std::uint64_t id);
GtkMenuShell* menuWithKey(std::uint64_t key);

// Screen frames as the page sees them: points, origin at the bottom-left
// corner of the primary screen, y upwards. GTK counts from the top-left.
struct ScreenFrame {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenFrame&) const = default;
};
// The primary screen's geometry (GTK coordinates: x, top, width, height).
GdkRectangle primaryScreenGeometry();
// A GTK rectangle (top-left origin) as a page frame, and back, on a primary
// screen of that geometry.
ScreenFrame pageFrameFromGtk(const GdkRectangle& gtk, const GdkRectangle& primary);
GdkRectangle gtkRectFromPageFrame(const ScreenFrame& frame, const GdkRectangle& primary);
// A window's whole frame in GTK coordinates, its visible title bar included
// (GTK counts a window's size without it), and placing a window by it.
GdkRectangle windowRect(GtkWindow* window);
void placeWindow(GtkWindow* window, const GdkRectangle& rect);

// A window's size limits. The window keeps them, so that full screen can lift
// the maximum and put it back.
using SizeLimit = std::optional<std::pair<int, int>>;
void setSizeLimits(GtkWindow* window, SizeLimit minimum, SizeLimit maximum);
SizeLimit maximumSize(GtkWindow* window);

}  // namespace quillon
