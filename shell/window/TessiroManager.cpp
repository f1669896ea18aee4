/*
 * Holds the process-wide manager that reads the web configuration and opens the main window;
 * configPath_ is read and written under a mutex, and the window controller is set by initialize.
 */
#include "shell/window/TessiroManager.h"

#include <mutex>

#include "shell/common/WebConfig.h"
#include "shell/window/ObjectHost.h"
#include "shell/window/ShellWebContext.h"
#include "shell/window/WindowController.h"

namespace quillon {
namespace {
std::mutex configPathMutex;
}

TessiroManager& TessiroManager::shared() {
    static TessiroManager* manager = new TessiroManager();  // lives as long as the process
    return *manager;
}

void TessiroManager::initialize(const std::optional<std::string>& resourceName) {
    setConfigPath(WebConfig::locate(resourceName.value_or(std::string(WebConfig::defaultResourceName))));
    const WebConfig config = WebConfig::read(configPath());
    const std::string main = config.main();
    // Set before the window is made, since each page process's init data and the notification
    // permissions read it; a main page that does not resolve leaves it empty.
    ShellWebContext::shared().setStartURL(resolveAgainstResources(main).value_or(""));
    windowController_ = WindowController::initWithURL(main);
    windowController_->setWindowParams();
    attachMainMenu(windowController_->window());
    windowController_->showWindow();
}

void TessiroManager::handleApplicationRepoen() {
    if (windowController_) windowController_->makeKeyAndOrderFront();
}

std::optional<std::filesystem::path> TessiroManager::configPath() const {
    std::lock_guard lock(configPathMutex);
    return configPath_;
}

void TessiroManager::setConfigPath(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(configPathMutex);
    configPath_ = std::move(path);
}

}  // namespace quillon
