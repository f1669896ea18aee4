#pragma once

#include <string>
#include <vector>

#include "platform/Application.h"

namespace quillon {

// An application with a list of window names; it records what it is asked
// to do, in order.
class FakeApplication : public Application {
public:
    void activateIgnoringOtherApps() override { calls.push_back("activate"); }
    bool orderFrontFirstWindow() override {
        if (windows.empty()) return false;
        calls.push_back("orderFront " + windows.front());
        return true;
    }
    bool hasVisibleWindows() const override { return visibleWindows; }
    void terminate() override {
        calls.push_back("terminate");
        if (auto* d = delegate()) d->applicationWillTerminate();
    }

    std::vector<std::string> windows;
    bool visibleWindows = false;
    std::vector<std::string> calls;
};

}  // namespace quillon
