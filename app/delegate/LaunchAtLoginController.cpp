#include "app/delegate/LaunchAtLoginController.h"

#include <cerrno>

#include <glib.h>
#include <gio/gdesktopappinfo.h>
#include <glib/gstdio.h>

#include "platform/DefaultsStore.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"

namespace quillon {
namespace {

// A desktop entry's string value: backslash and control characters escaped.
std::string stringValue(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\t': escaped += "\\t"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace

LaunchAtLoginController& LaunchAtLoginController::shared() {
    static LaunchAtLoginController* controller = new LaunchAtLoginController();  // lives as long as the process
    return *controller;
}

void LaunchAtLoginController::setEnabled(bool enabled) {
    const bool accepted = setLoginItemEnabled(enabled);
    if (accepted) DefaultsStore::standard().setValue(kDefaultsKey, enabled);
    Logger::info(std::string("Call SMLoginItemSetEnabled with ") + (enabled ? "true" : "false") +
                 (accepted ? " success" : " failed"));
}

bool LaunchAtLoginController::isEnabled() const {
    auto value = DefaultsStore::standard().value(kDefaultsKey);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    return false;
}

std::optional<std::filesystem::path> LaunchAtLoginController::autostartEntryPath() {
    auto identifier = Bundle::main()->string("QuillonLoginItemHelperIdentifier");
    // The identifier names a file of the autostart folder and nothing else.
    if (!identifier || identifier->empty() || *identifier == "." || *identifier == ".." ||
        identifier->find_first_of(std::string("/\0", 2)) != std::string::npos)
        return std::nullopt;
    return std::filesystem::path(PathHelper::shared().configDirectory()) / "autostart" / (*identifier + ".desktop");
}

std::string LaunchAtLoginController::execArgument(const std::string& argument) {
    // Quoted whole; inside the quotes " ` $ and \ take a backslash, and a
    // percent sign is doubled. The string escapes of the value come on top.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    return stringValue(quoted);
}

std::string LaunchAtLoginController::desktopEntry(const std::string& name, const std::filesystem::path& program) {
    // The desktop's loader looks for the Exec key's program before it expands
    // the doubled percent signs, so a program whose path holds one is not
    // found there: such a path is handed to a fixed shell text as its $0.
    std::string exec = execArgument(program.string());
    if (program.string().find('%') != std::string::npos)
        exec = "/bin/sh -c " + execArgument("exec \"$0\"") + " " + exec;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + stringValue(name) + "\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LaunchAtLoginController::setLoginItemEnabled(bool enabled) {
    auto path = autostartEntryPath();
    if (!path) return false;
    if (!enabled) return g_unlink(path->c_str()) == 0 || errno == ENOENT;
    if (g_mkdir_with_parents(path->parent_path().c_str(), 0700) != 0) return false;
    const std::string entry = desktopEntry(PathHelper::shared().appName(), Bundle::main()->executablePath());
    // Written atomically (a login never finds half an entry) and private: it
    // holds the user's paths.
    if (!g_file_set_contents_full(path->c_str(), entry.data(), static_cast<gssize>(entry.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr))
        return false;
    // The session starts what its desktop-entry loader accepts; an entry it
    // refuses is no login item.
    GDesktopAppInfo* loaded = g_desktop_app_info_new_from_filename(path->c_str());
    if (!loaded) {
        g_unlink(path->c_str());
        return false;
    }
    g_object_unref(loaded);
    return true;
}

}  // namespace quillon
