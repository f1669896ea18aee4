// The application and its status area, and their stand-ins until the app
// process sets the desktop's.
#include "platform/Application.h"
#include "platform/ServiceSlot.h"
#include "platform/StatusBar.h"
#include "platform/fake/FakeApplication.h"
#include "platform/fake/FakeStatusBar.h"

namespace quillon {
namespace {
ServiceSlot<Application, FakeApplication> sharedApplication;
ServiceSlot<StatusBar, FakeStatusBar> systemStatusBar;
}  // namespace

Application& Application::shared() { return sharedApplication.get(); }
void Application::setShared(std::shared_ptr<Application> application) { sharedApplication.set(std::move(application)); }

StatusBar& StatusBar::system() { return systemStatusBar.get(); }
void StatusBar::setSystem(std::shared_ptr<StatusBar> statusBar) { systemStatusBar.set(std::move(statusBar)); }

}  // namespace quillon
