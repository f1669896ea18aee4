// The application and its status area, and their stand-ins until the app
// process sets the desktop's.
#include <mutex>

#include "platform/Application.h"
#include "platform/StatusBar.h"
#include "platform/fake/FakeApplication.h"
#include "platform/fake/FakeStatusBar.h"

namespace quillon {
namespace {
std::mutex slotsMutex;
std::shared_ptr<Application> sharedApplication;
std::shared_ptr<StatusBar> systemStatusBar;
}  // namespace

Application& Application::shared() {
    std::lock_guard lock(slotsMutex);
    if (!sharedApplication) sharedApplication = std::make_shared<FakeApplication>();
    return *sharedApplication;
}
void Application::setShared(std::shared_ptr<Application> application) {
    std::lock_guard lock(slotsMutex);
    sharedApplication = std::move(application);
}

StatusBar& StatusBar::system() {
    std::lock_guard lock(slotsMutex);
    if (!systemStatusBar) systemStatusBar = std::make_shared<FakeStatusBar>();
    return *systemStatusBar;
}
void StatusBar::setSystem(std::shared_ptr<StatusBar> statusBar) {
    std::lock_guard lock(slotsMutex);
    systemStatusBar = std::move(statusBar);
}

}  // namespace quillon
