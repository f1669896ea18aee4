#include "shell/page/MainThread.h"

#include <glib.h>

namespace quillon {

void runOnMainThread(std::function<void()> work) {
    // Always a source on the default context, never g_main_context_invoke:
    // a thread that has no context of its own would acquire the default one
    // while the main thread is between iterations and run the work itself.
    auto* job = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace quillon
