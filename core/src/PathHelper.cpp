/*
 * Builds per-user folders from the XDG variables and HOME, and names from the main bundle, through
 * one shared instance. Each call reads the environment again, so a changed variable shows up at
 * once.
 */
#include "quillon/core/PathHelper.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "quillon/core/Bundle.h"

namespace quillon {
namespace {

// An XDG base folder: the variable when it holds an absolute path, else the fallback under HOME.
std::string xdgDirectory(const char* variable, const char* fallbackUnderHome) {
    const char* value = std::getenv(variable);
    // An unset, empty or relative value is ignored, as the XDG rule requires.
    if (value && value[0] == '/') return value;
    return PathHelper::shared().homeDirectory() + "/" + fallbackUnderHome;
}

}  // namespace

PathHelper& PathHelper::shared() {
    static PathHelper instance;
    return instance;
}

std::string PathHelper::homeDirectory() const {
    // HOME when it is set and not empty, else the password entry of the real user, else the root
    // folder.
    if (const char* home = std::getenv("HOME"); home && home[0]) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string PathHelper::logDirectory() const {
    // Example: with XDG_STATE_HOME unset, HOME /home/a and identifier x.y, this gives
    // /home/a/.local/state/x.y/logs.
    return xdgDirectory("XDG_STATE_HOME", ".local/state") + "/" + bundleIdentifier() + "/logs";
}

std::string PathHelper::appName() const {
    return Bundle::main()->string("CFBundleName").value_or("");
}

std::string PathHelper::bundleIdentifier() const {
    // A bundle without the key gives an empty text, and the folders built from it then hold an
    // empty component.
    return Bundle::main()->string("CFBundleIdentifier").value_or("");
}

std::string PathHelper::userSupportDirectory() const {
    return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

std::string PathHelper::applicationDirectory() const {
    return userSupportDirectory() + "/" + appName();
}

std::string PathHelper::configDirectory() const {
    return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

std::string PathHelper::systemSupportDirectory() const {
    // The bundle may name the folder; otherwise the fixed default is used.
    return Bundle::main()->string("QuillonSystemSupportDirectory").value_or("/usr/local/libexec");
}

}  // namespace quillon
