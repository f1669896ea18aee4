#pragma once

#include "platform/link/Link.h"

namespace quillon {

// The app process's answers to the page's QuillDispatch calls: the proxy
// manager and the PAC text, the workspace, the updater, the device identifier;
// and the page message of the proxy's unrequested end.
class DispatchService {
public:
    static void install(link::LinkServer& link);
    // The proxy manager's handler of an end nobody asked for: on the main loop,
    // the main window's page evaluates "QuillBridge.ProxyStopped()". Any thread.
    static void proxyStopped();
};

}  // namespace quillon
