#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/link/Codec.h"

// Every call and message of the link, declared once; both processes include
// this header. A call goes from the page to the app and is answered with its
// Result (a page may also send it without waiting); a message goes from the
// app to the page and is never answered. The app installs one handler per
// call (LinkServer::handle / handleLater, chosen by the handler's first
// parameter), the page calls with LinkClient::call and hears messages with
// LinkClient::on; tests and the fuzzer read the lists at the end.
//
// To add a call: declare its struct below (QUILLON_LINK_CALL with its name
// and result, its arguments as members, QUILLON_LINK_FIELDS), add it to
// Calls, and handle it in the app; the test of every declared call fails
// until a handler is installed. A message likewise, in Messages.
namespace quillon::link {

enum class Direction { pageToApp, appToPage };

#define QUILLON_LINK_CALL(callName, ResultType)                                                        \
    static constexpr std::string_view kName = callName;                                                 \
    static constexpr ::quillon::link::Direction direction = ::quillon::link::Direction::pageToApp;     \
    using Result = ResultType;

#define QUILLON_LINK_MESSAGE(messageName)                                                              \
    static constexpr std::string_view kName = messageName;                                              \
    static constexpr ::quillon::link::Direction direction = ::quillon::link::Direction::appToPage;

template <class T>
concept Call = Record<T> && T::direction == Direction::pageToApp;
template <class T>
concept Message = Record<T> && T::direction == Direction::appToPage;

using Texts = std::vector<std::string>;

// ---------------------------------------------------------------- page set-up

// Where a page's new script context works: its window controller and the
// plugin globals to make (absent for a page that no controller serves), and
// whether its own window scrolls.
struct PageContext {
    bool scrollable = true;
    std::optional<std::uint64_t> controller;
    std::optional<std::map<std::string, std::string>> plugins;
    QUILLON_LINK_FIELDS(scrollable, controller, plugins)
};
struct PageContextCall {
    QUILLON_LINK_CALL("page.context", PageContext)
    std::uint64_t page = 0;
    QUILLON_LINK_FIELDS(page)
};
// The files of the drag that the page takes, once.
struct PageDrop {
    QUILLON_LINK_CALL("page.drop", Texts)
    std::uint64_t page = 0;
    QUILLON_LINK_FIELDS(page)
};
// A trusted context of the page is inside window.open (or has left it):
// the window that the engine asks for meanwhile is the interface's own.
struct PageOpeningWindow {
    QUILLON_LINK_CALL("page.openingWindow", bool)
    std::uint64_t page = 0;
    bool opening = false;
    QUILLON_LINK_FIELDS(page, opening)
};
// A trusted frame's link that targets another window was clicked, or
// (form) a trusted frame sent a form that targets another window to the
// address, which is then without its query.
struct PageOpeningLink {
    QUILLON_LINK_CALL("page.openingLink", bool)
    std::uint64_t page = 0;
    std::string url;
    bool form = false;
    QUILLON_LINK_FIELDS(page, url, form)
};
// A trusted frame's link that does not target another window was clicked
// (by the user or by the frame's own script): the main frame may go there.
struct PageNavigating {
    QUILLON_LINK_CALL("page.navigating", bool)
    std::uint64_t page = 0;
    std::string url;
    QUILLON_LINK_FIELDS(page, url)
};
// A log record of the page process, at the logger's level.
struct Log {
    QUILLON_LINK_CALL("log", bool)
    int level = 0;
    std::string message;
    QUILLON_LINK_FIELDS(level, message)
};

// -------------------------------------------------------------------- windows

// Frames in page coordinates: points, origin at the bottom-left of the
// primary screen, y upwards.
struct PageFrame {
    double x = 0, y = 0, width = 0, height = 0;
    QUILLON_LINK_FIELDS(x, y, width, height)
};
// Starts the window's reports (window.event) of resizes and full screen.
struct WindowObserve {
    QUILLON_LINK_CALL("window.observe", bool)
    std::uint64_t controller = 0;
    QUILLON_LINK_FIELDS(controller)
};
struct WindowFrame {
    QUILLON_LINK_CALL("window.frame", PageFrame)
    std::uint64_t controller = 0;
    QUILLON_LINK_FIELDS(controller)
};
struct WindowSetFrame {
    QUILLON_LINK_CALL("window.setFrame", NoResult)
    std::uint64_t controller = 0;
    std::optional<double> x, y, width, height;
    QUILLON_LINK_FIELDS(controller, x, y, width, height)
};
// The primary screen's work area.
struct WindowVisibleFrame {
    QUILLON_LINK_CALL("window.visibleFrame", PageFrame)
    QUILLON_LINK_FIELDS()
};
struct WindowMinimize {
    QUILLON_LINK_CALL("window.minimize", NoResult)
    std::uint64_t controller = 0;
    QUILLON_LINK_FIELDS(controller)
};
struct WindowToggleFullscreen {
    QUILLON_LINK_CALL("window.toggleFullscreen", NoResult)
    std::uint64_t controller = 0;
    QUILLON_LINK_FIELDS(controller)
};
struct WindowTitle {
    QUILLON_LINK_CALL("window.title", NoResult)
    std::uint64_t controller = 0;
    std::string title;
    QUILLON_LINK_FIELDS(controller, title)
};
// A new shell window with the address; whether it opened.
struct WindowOpen {
    QUILLON_LINK_CALL("window.open", bool)
    std::string url;
    QUILLON_LINK_FIELDS(url)
};
struct WindowReopenFirst {
    QUILLON_LINK_CALL("window.reopenFirst", NoResult)
    QUILLON_LINK_FIELDS()
};

// ---------------------------------------------------------------- application

struct Paths {
    std::string applicationPath, resourcePath, documentsPath, libraryPath, homePath, tempPath;
    QUILLON_LINK_FIELDS(applicationPath, resourcePath, documentsPath, libraryPath, homePath, tempPath)
};
struct AppPaths {
    QUILLON_LINK_CALL("app.paths", Paths)
    QUILLON_LINK_FIELDS()
};
// Starts the application's reports (app.event) of sleep, wake and activation.
struct AppObserve {
    QUILLON_LINK_CALL("app.observe", bool)
    QUILLON_LINK_FIELDS()
};
struct AppTerminate {
    QUILLON_LINK_CALL("app.terminate", NoResult)
    QUILLON_LINK_FIELDS()
};
struct AppActivate {
    QUILLON_LINK_CALL("app.activate", NoResult)
    QUILLON_LINK_FIELDS()
};
struct AppHide {
    QUILLON_LINK_CALL("app.hide", NoResult)
    QUILLON_LINK_FIELDS()
};
struct AppUnhide {
    QUILLON_LINK_CALL("app.unhide", NoResult)
    QUILLON_LINK_FIELDS()
};
struct AppBeep {
    QUILLON_LINK_CALL("app.beep", NoResult)
    QUILLON_LINK_FIELDS()
};
// The window of the page (the main window without one) asks for attention.
struct AppBounce {
    QUILLON_LINK_CALL("app.bounce", NoResult)
    std::optional<std::uint64_t> page;
    QUILLON_LINK_FIELDS(page)
};
// The user agent of one page's web view; empty: the shell's own. The answer
// is the agent now set (empty when nothing changed).
struct AppUserAgent {
    QUILLON_LINK_CALL("app.userAgent", std::string)
    std::uint64_t page = 0;
    std::string userAgent;
    QUILLON_LINK_FIELDS(page, userAgent)
};
struct AppOpenURL {
    QUILLON_LINK_CALL("app.openURL", bool)
    std::string url;
    QUILLON_LINK_FIELDS(url)
};
// An application by desktop entry or executable; whether it started.
struct AppLaunch {
    QUILLON_LINK_CALL("app.launch", bool)
    std::string application;
    QUILLON_LINK_FIELDS(application)
};
// Seconds since the user's last input.
struct AppIdleTime {
    QUILLON_LINK_CALL("app.idleTime", double)
    QUILLON_LINK_FIELDS()
};

// --------------------------------------------------------------- notifications

// A desktop notification; "id" (any value) is kept in its user information.
struct NotificationsPost {
    QUILLON_LINK_CALL("notifications.post", bool)
    std::optional<nlohmann::json> id;
    std::optional<std::string> title, content, subtitle;
    std::optional<bool> sound;
    QUILLON_LINK_FIELDS(id, title, content, subtitle, sound)
};
// Withdraws the notifications of that id ("*": all); the ids withdrawn.
struct NotificationsClose {
    QUILLON_LINK_CALL("notifications.close", std::vector<nlohmann::json>)
    std::string id;
    QUILLON_LINK_FIELDS(id)
};
// An alert on the main window that nothing waits for.
struct NotificationsSheet {
    QUILLON_LINK_CALL("notifications.sheet", NoResult)
    std::optional<std::string> title, content;
    QUILLON_LINK_FIELDS(title, content)
};

// ---------------------------------------------------------------------- menus

// Menus and items carry ids that the page gives them (from 2^32); the app's
// own menus have ids below that, reachable by every page process.

// The main menu's tree: {"id", "title", "items": [{"id", "title",
// "separator", "enabled", "submenu": tree or null}]}.
struct MenuMain {
    QUILLON_LINK_CALL("menu.main", nlohmann::json)
    QUILLON_LINK_FIELDS()
};
// Each answers false when an id is taken or reaches nothing.
struct MenuCreate {
    QUILLON_LINK_CALL("menu.create", bool)
    std::uint64_t menu = 0;
    std::optional<std::string> title;
    QUILLON_LINK_FIELDS(menu, title)
};
struct MenuInsertItem {
    QUILLON_LINK_CALL("menu.insertItem", bool)
    std::uint64_t menu = 0;
    std::uint64_t item = 0;
    std::optional<std::string> title, key;
    std::optional<std::uint64_t> modifiers;
    std::optional<int> index;  // none: at the end
    QUILLON_LINK_FIELDS(menu, item, title, key, modifiers, index)
};
struct MenuAddSeparator {
    QUILLON_LINK_CALL("menu.addSeparator", bool)
    std::uint64_t menu = 0;
    std::uint64_t item = 0;
    QUILLON_LINK_FIELDS(menu, item)
};
struct MenuSetSubmenu {
    QUILLON_LINK_CALL("menu.setSubmenu", bool)
    std::uint64_t item = 0;
    std::uint64_t menu = 0;
    std::optional<std::string> title;
    QUILLON_LINK_FIELDS(item, menu, title)
};
struct MenuSetEnabled {
    QUILLON_LINK_CALL("menu.setEnabled", NoResult)
    std::uint64_t item = 0;
    std::optional<bool> enabled;
    QUILLON_LINK_FIELDS(item, enabled)
};
struct MenuSetTitle {
    QUILLON_LINK_CALL("menu.setTitle", NoResult)
    std::uint64_t item = 0;
    std::optional<std::string> title;
    QUILLON_LINK_FIELDS(item, title)
};
struct MenuRemove {
    QUILLON_LINK_CALL("menu.remove", NoResult)
    std::uint64_t item = 0;
    QUILLON_LINK_FIELDS(item)
};
// The user's choice of the item is reported to this page process (menu.chosen).
struct MenuSetAction {
    QUILLON_LINK_CALL("menu.setAction", bool)
    std::uint64_t item = 0;
    QUILLON_LINK_FIELDS(item)
};

// ----------------------------------------------------------------- status area

// A status item of this page process; its id (0: none).
struct StatusBarCreate {
    QUILLON_LINK_CALL("statusBar.create", std::uint64_t)
    std::optional<double> length;
    QUILLON_LINK_FIELDS(length)
};
// The changes of an item: each answers false for an item that is not this
// page process's. Images are files among the application's resources only.
struct StatusBarSetImage {
    QUILLON_LINK_CALL("statusBar.setImage", bool)
    std::uint64_t item = 0;
    std::optional<std::string> image;
    std::optional<bool> isTemplate;
    QUILLON_LINK_FIELDS(item, image, isTemplate)
};
struct StatusBarSetAlternateImage {
    QUILLON_LINK_CALL("statusBar.setAlternateImage", bool)
    std::uint64_t item = 0;
    std::optional<std::string> image;
    QUILLON_LINK_FIELDS(item, image)
};
struct StatusBarSetTitle {
    QUILLON_LINK_CALL("statusBar.setTitle", bool)
    std::uint64_t item = 0;
    std::string title;
    std::optional<double> fontSize;
    QUILLON_LINK_FIELDS(item, title, fontSize)
};
// One of this page process's menus (0: none).
struct StatusBarSetMenu {
    QUILLON_LINK_CALL("statusBar.setMenu", bool)
    std::uint64_t item = 0;
    std::uint64_t menu = 0;
    QUILLON_LINK_FIELDS(item, menu)
};
// Whether clicks are reported (statusBar.click).
struct StatusBarSetClickable {
    QUILLON_LINK_CALL("statusBar.setClickable", bool)
    std::uint64_t item = 0;
    bool clickable = false;
    QUILLON_LINK_FIELDS(item, clickable)
};
struct StatusBarRelease {
    QUILLON_LINK_CALL("statusBar.release", bool)
    std::uint64_t item = 0;
    QUILLON_LINK_FIELDS(item)
};

// --------------------------------------------- pasteboard, dock tile, file panels

struct OptionalText {
    std::optional<std::string> text;
    QUILLON_LINK_FIELDS(text)
};
struct PasteboardSet {
    QUILLON_LINK_CALL("pasteboard.set", bool)
    std::optional<std::string> text;
    QUILLON_LINK_FIELDS(text)
};
struct PasteboardText {
    QUILLON_LINK_CALL("pasteboard.text", OptionalText)
    QUILLON_LINK_FIELDS()
};
struct DockSetBadge {
    QUILLON_LINK_CALL("dock.setBadge", bool)
    std::optional<std::string> label;
    QUILLON_LINK_FIELDS(label)
};
struct DockBadge {
    QUILLON_LINK_CALL("dock.badge", OptionalText)
    QUILLON_LINK_FIELDS()
};
// A panel's call answers once the panel is up (true); its result comes as a
// panels.answer message under the page's request number.
struct PanelsOpen {
    QUILLON_LINK_CALL("panels.open", bool)
    std::uint64_t request = 0;
    std::optional<bool> files, directories, multiple;
    std::optional<Texts> allowedTypes;
    QUILLON_LINK_FIELDS(request, files, directories, multiple, allowedTypes)
};
struct PanelsSave {
    QUILLON_LINK_CALL("panels.save", bool)
    std::uint64_t request = 0;
    std::optional<std::string> title, prompt, message, filename, directory;
    std::optional<bool> createDirs;
    std::optional<Texts> allowedTypes;
    std::optional<std::uint64_t> window;  // a window controller
    QUILLON_LINK_FIELDS(request, title, prompt, message, filename, directory, createDirs, allowedTypes, window)
};

// -------------------------------------------------------------------- defaults

struct DefaultsValueOf {
    std::optional<nlohmann::json> value;  // none: no such key
    QUILLON_LINK_FIELDS(value)
};
// A change of the store, numbered; an empty change when a write changed nothing.
struct DefaultsChange {
    std::optional<std::uint64_t> serial;
    std::optional<nlohmann::json> entries;
    QUILLON_LINK_FIELDS(serial, entries)
};
struct DefaultsValue {
    QUILLON_LINK_CALL("defaults.value", DefaultsValueOf)
    std::string key;
    QUILLON_LINK_FIELDS(key)
};
struct DefaultsSet {
    QUILLON_LINK_CALL("defaults.set", DefaultsChange)
    std::string key;
    nlohmann::json value;  // present; null removes nothing, it is stored
    QUILLON_LINK_FIELDS(key, value)
};
struct DefaultsRemove {
    QUILLON_LINK_CALL("defaults.remove", DefaultsChange)
    std::string key;
    QUILLON_LINK_FIELDS(key)
};
struct DefaultsAll {
    QUILLON_LINK_CALL("defaults.all", nlohmann::json)
    QUILLON_LINK_FIELDS()
};

// -------------------------------------------------------- the dispatch object

struct DispatchSetPacString {
    QUILLON_LINK_CALL("dispatch.setPacString", bool)
    std::string pac;
    QUILLON_LINK_FIELDS(pac)
};
struct DispatchSetProxyConfig {
    QUILLON_LINK_CALL("dispatch.setProxyConfig", bool)
    std::string config;
    std::int64_t port = 0;
    QUILLON_LINK_FIELDS(config, port)
};
struct ProxyStart {
    bool started = false;
    std::string lastError;  // the proxy manager's text when not started
    QUILLON_LINK_FIELDS(started, lastError)
};
struct DispatchStartProxy {
    QUILLON_LINK_CALL("dispatch.startProxy", ProxyStart)
    QUILLON_LINK_FIELDS()
};
struct DispatchStopProxy {
    QUILLON_LINK_CALL("dispatch.stopProxy", bool)
    QUILLON_LINK_FIELDS()
};
struct DispatchIsProxyRunning {
    QUILLON_LINK_CALL("dispatch.isProxyRunning", bool)
    QUILLON_LINK_FIELDS()
};
struct DispatchOpenURL {
    QUILLON_LINK_CALL("dispatch.openUrl", bool)
    std::string url;
    QUILLON_LINK_FIELDS(url)
};
struct DispatchCheckUpdate {
    QUILLON_LINK_CALL("dispatch.checkUpdate", bool)
    QUILLON_LINK_FIELDS()
};
struct DispatchDeviceIdentifier {
    QUILLON_LINK_CALL("dispatch.deviceIdentifier", std::string)
    QUILLON_LINK_FIELDS()
};
struct LaunchAtLoginSetEnabled {
    QUILLON_LINK_CALL("launchAtLogin.setEnabled", bool)
    bool enabled = false;
    QUILLON_LINK_FIELDS(enabled)
};
struct LaunchAtLoginIsEnabled {
    QUILLON_LINK_CALL("launchAtLogin.isEnabled", bool)
    QUILLON_LINK_FIELDS()
};

// ------------------------------------------------------------ app to page

// A change of the defaults store, whoever made it.
struct DefaultsChanged {
    QUILLON_LINK_MESSAGE("defaults.changed")
    std::uint64_t serial = 0;
    nlohmann::json entries;
    QUILLON_LINK_FIELDS(serial, entries)
};
struct StatusBarClick {
    QUILLON_LINK_MESSAGE("statusBar.click")
    std::uint64_t item = 0;
    QUILLON_LINK_FIELDS(item)
};
// A panel's result under the page's request: the paths, the save result
// {"directory", "filePath", "filename"}, or null when cancelled.
struct PanelsAnswer {
    QUILLON_LINK_MESSAGE("panels.answer")
    std::uint64_t request = 0;
    nlohmann::json result;
    QUILLON_LINK_FIELDS(request, result)
};
// A window's report to `Tessiro.Window` (resize, full screen, ...).
struct WindowEvent {
    QUILLON_LINK_MESSAGE("window.event")
    std::uint64_t controller = 0;
    std::string name;
    std::optional<nlohmann::json> data;
    QUILLON_LINK_FIELDS(controller, name, data)
};
// The application's report to `Tessiro` (sleep, wake, activation).
struct AppEvent {
    QUILLON_LINK_MESSAGE("app.event")
    std::string name;
    std::optional<nlohmann::json> data;
    QUILLON_LINK_FIELDS(name, data)
};
// The user chose an item that has an action of this page process.
struct MenuChosen {
    QUILLON_LINK_MESSAGE("menu.chosen")
    std::uint64_t item = 0;
    QUILLON_LINK_FIELDS(item)
};
struct ControllerClosed {
    QUILLON_LINK_MESSAGE("controller.closed")
    std::uint64_t controller = 0;
    QUILLON_LINK_FIELDS(controller)
};
// A script for the controller's current script context.
struct ControllerEvaluate {
    QUILLON_LINK_MESSAGE("controller.evaluate")
    std::uint64_t controller = 0;
    std::string script;
    QUILLON_LINK_FIELDS(controller, script)
};
// A script for the main window's current context.
struct EvaluateInMainWindow {
    QUILLON_LINK_MESSAGE("dispatch.evaluateInMainWindow")
    std::uint64_t controller = 0;
    std::string script;
    QUILLON_LINK_FIELDS(controller, script)
};

// ---------------------------------------------------------------------- lists

template <class... T>
struct List {};

using Calls = List<PageContextCall, PageDrop, PageOpeningWindow, PageOpeningLink, PageNavigating, Log,
                   WindowObserve, WindowFrame, WindowSetFrame, WindowVisibleFrame, WindowMinimize,
                   WindowToggleFullscreen, WindowTitle, WindowOpen, WindowReopenFirst,
                   AppPaths, AppObserve, AppTerminate, AppActivate, AppHide, AppUnhide, AppBeep, AppBounce,
                   AppUserAgent, AppOpenURL, AppLaunch, AppIdleTime,
                   NotificationsPost, NotificationsClose, NotificationsSheet,
                   MenuMain, MenuCreate, MenuInsertItem, MenuAddSeparator, MenuSetSubmenu, MenuSetEnabled,
                   MenuSetTitle, MenuRemove, MenuSetAction,
                   StatusBarCreate, StatusBarSetImage, StatusBarSetAlternateImage, StatusBarSetTitle,
                   StatusBarSetMenu, StatusBarSetClickable, StatusBarRelease,
                   PasteboardSet, PasteboardText, DockSetBadge, DockBadge, PanelsOpen, PanelsSave,
                   DefaultsValue, DefaultsSet, DefaultsRemove, DefaultsAll,
                   DispatchSetPacString, DispatchSetProxyConfig, DispatchStartProxy, DispatchStopProxy,
                   DispatchIsProxyRunning, DispatchOpenURL, DispatchCheckUpdate, DispatchDeviceIdentifier,
                   LaunchAtLoginSetEnabled, LaunchAtLoginIsEnabled>;

using Messages = List<DefaultsChanged, StatusBarClick, PanelsAnswer, WindowEvent, AppEvent, MenuChosen,
                      ControllerClosed, ControllerEvaluate, EvaluateInMainWindow>;

// What the lists declare, for tests and the fuzzer: each entry's name,
// direction, arguments (key, type, whether it may be left out, and values
// of other types that its receiver must refuse) and result type.
struct Declaration {
    struct Argument {
        std::string key;
        std::string type;
        bool required = true;
        std::vector<nlohmann::json> wrongValues;
    };
    std::string name;
    Direction direction = Direction::pageToApp;
    std::vector<Argument> arguments;
    std::string result;  // none for a message
};
std::vector<Declaration> declarations();

}  // namespace quillon::link
