// The application and its status area, as the app process sets them.
#include "platform/Application.h"
#include "platform/ServiceSlot.h"
#include "platform/StatusBar.h"

namespace quillon {
namespace {
ServiceSlot<Application> sharedApplication("application");
ServiceSlot<StatusBar> systemStatusBar("status bar");
}  // namespace

Application& Application::shared() { return sharedApplication.get(); }
void Application::setShared(std::shared_ptr<Application> application) { sharedApplication.set(std::move(application)); }

StatusBar& StatusBar::system() { return systemStatusBar.get(); }
void StatusBar::setSystem(std::shared_ptr<StatusBar> statusBar) { systemStatusBar.set(std::move(statusBar)); }

}  // namespace quillon
