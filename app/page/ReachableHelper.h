#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/page/ReachableRecords.h"

namespace quillon {

// The reachability probe of one server of a list: a plain GET of
// protocol://host:port whose whole body must be Info.json's
// QuillonProbeReplyText. Probes run on a thread of their own, with a main
// context of their own, so that a page that holds its main loop (building a
// long table, a slow script) cannot hold them back or make them time out;
// their reports come back to the page's main loop. A probe connects
// directly, never through the desktop's proxy: it tests the path that the
// engine takes to the server.
class ReachableHelper {
public:
    using Completion = std::function<void(const ReachableReport&)>;

    // Called on the page's main thread. Calls completion there at most once:
    // at once for a maintenance node, from the main loop when a probe ends,
    // never for a node of another protocol or an address that does not
    // parse. A probe can keep the node's status or lower it to maintain,
    // never raise it; a lowered report says why, and the log says it too.
    static void test(const ReachableNode& node, Completion completion);

    // How long a probe may take from when its request goes out (5 s unless
    // changed).
    static std::chrono::milliseconds timeout();
    static void setTimeout(std::chrono::milliseconds timeout);
};

// The announced route: the route unchanged, one entry per node with the
// node's name, its host as the title, its protocol, its port and its listed
// status.
RouteConfig makeRouteConfig(const ReachableConfig& config);

}  // namespace quillon
