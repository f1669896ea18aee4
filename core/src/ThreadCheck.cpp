#include "quillon/core/ThreadCheck.h"

#include <glib.h>

namespace quillon {

void ThreadCheck::fail(const char* function) {
    g_error("%s called on a thread that does not own it", function);
    __builtin_unreachable();
}

}  // namespace quillon
