#include "platform/gtk/GioWorkspace.h"

#include <gio/gio.h>

#include "quillon/core/Logger.h"

namespace quillon {

bool GioWorkspace::openURL(const std::string& url) {
    GError* error = nullptr;
    bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (!launched) Logger::error("Opening URL failed: %@: %@", url, error ? error->message : "no reason given");
    if (error) g_error_free(error);
    return launched;
}

}  // namespace quillon
