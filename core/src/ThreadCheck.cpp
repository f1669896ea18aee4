/*
 * Both checks abort through g_error: fail always, assertOffMainLoop only when the caller owns
 * GLib's default main context.
 */
#include "quillon/core/ThreadCheck.h"

#include <glib.h>

namespace quillon {

void ThreadCheck::fail(const char* function) {
    g_error("%s called on a thread that does not own it", function);
    // g_error does not return.
    __builtin_unreachable();
}

void ThreadCheck::assertOffMainLoop(const char* function) {
    if (g_main_context_is_owner(g_main_context_default()))
        g_error("%s called from the main loop, which it would block", function);
}

}  // namespace quillon
