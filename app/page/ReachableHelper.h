#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/page/ReachableRecords.h"

namespace quillon {

// The reachability probe of one server of a list: a plain GET of
// protocol://host:port whose whole body must be Info.json's
// QuillonProbeReplyText. Runs on the calling thread's default main context
// (the page's main thread).
class ReachableHelper {
public:
    using Completion = std::function<void(const ReachableReport&)>;

    // Calls completion at most once: at once for a maintenance node, from the
    // main loop when a probe ends, never for a node of another protocol or an
    // address that does not parse. A probe can keep the node's status or
    // lower it to maintain, never raise it.
    static void test(const ReachableNode& node, Completion completion);

    // How long a probe may take (5 s unless changed).
    static std::chrono::milliseconds timeout();
    static void setTimeout(std::chrono::milliseconds timeout);
};

// The announced route: the route unchanged, one entry per node with the
// node's name, its host as the title, its port and its listed status.
RouteConfig makeRouteConfig(const ReachableConfig& config);

}  // namespace quillon
