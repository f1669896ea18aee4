#pragma once

#include <functional>

namespace quillon {

// Runs the work on the page process's main thread (the thread of the default
// main context, where page scripts run), later; never waits for it.
void runOnMainThread(std::function<void()> work);

}  // namespace quillon
