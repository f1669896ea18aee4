#include <gtest/gtest.h>

#include "platform/Pasteboard.h"
#include "platform/ServiceSlot.h"
#include "platform/StatusBar.h"
#include "platform/fake/FakeShellServices.h"

using namespace quillon;

namespace {
// Test programs give unset services stand-ins; a program has none.
template <class Service>
struct WithoutStandIn {
    WithoutStandIn() { std::swap(saved, ServiceSlot<Service>::standIn()); }
    ~WithoutStandIn() { std::swap(saved, ServiceSlot<Service>::standIn()); }
    std::function<std::shared_ptr<Service>()> saved;
};
}  // namespace

// A process that uses a service it never set gets an error that names the
// service, never a stand-in that silently does nothing.
TEST(ServiceSlots, AServiceNeverSetIsAnErrorThatNamesIt) {
    WithoutStandIn<Pasteboard> noPasteboard;
    WithoutStandIn<StatusBar> noStatusBar;
    Pasteboard::setGeneral(nullptr);
    StatusBar::setSystem(nullptr);
    try {
        Pasteboard::general().setText("lost");
        FAIL() << "an unset pasteboard took the text";
    } catch (const std::logic_error& error) {
        EXPECT_NE(std::string(error.what()).find("pasteboard service was never set"), std::string::npos) << error.what();
    }
    EXPECT_THROW(StatusBar::system(), ServiceNotSet);

    auto pasteboard = std::make_shared<MemoryPasteboard>();
    Pasteboard::setGeneral(pasteboard);
    Pasteboard::general().setText("kept");
    EXPECT_EQ(pasteboard->text(), "kept");
    // Set to none, it is unset again.
    Pasteboard::setGeneral(nullptr);
    EXPECT_THROW(Pasteboard::general(), ServiceNotSet);
}
