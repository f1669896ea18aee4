// Every test program: a platform service that a test did not set is an
// in-memory stand-in, made when first used (and again after a test set it to
// none), so that nothing reaches the desktop or the user's files.
#include "platform/Application.h"
#include "platform/DefaultsStore.h"
#include "platform/NotificationCenter.h"
#include "platform/ServiceSlot.h"
#include "platform/StatusBar.h"
#include "platform/fake/FakeApplication.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/FakeShellServices.h"
#include "platform/fake/FakeStatusBar.h"
#include "platform/fake/MemoryDefaultsStore.h"

namespace quillon::test {
namespace {

template <class Service, class StandIn>
void standIn() {
    ServiceSlot<Service>::standIn() = [] { return std::make_shared<StandIn>(); };
}

const bool standingIn = [] {
    standIn<DefaultsStore, MemoryDefaultsStore>();
    standIn<NotificationCenter, FakeNotificationCenter>();
    standIn<Workspace, ClosedWorkspace>();
    standIn<Application, FakeApplication>();
    standIn<StatusBar, FakeStatusBar>();
    standIn<Pasteboard, MemoryPasteboard>();
    standIn<DockTile, MemoryDockTile>();
    standIn<FilePanels, CancellingFilePanels>();
    standIn<SoundPlayer, SilentSoundPlayer>();
    return true;
}();

}  // namespace
}  // namespace quillon::test
