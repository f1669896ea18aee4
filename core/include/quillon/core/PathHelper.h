#pragma once

#include <string>

namespace quillon {

// Where things live on this desktop. Every folder follows the XDG variables so
// that tests can point them at temporary folders.
class PathHelper {
public:
    static PathHelper& shared();

    // ${XDG_STATE_HOME:-$HOME/.local/state}/<bundle identifier>/logs; nothing is created.
    std::string logDirectory() const;
    // Info.json "CFBundleName"; empty when missing.
    std::string appName() const;
    // Info.json "CFBundleIdentifier"; empty when missing.
    std::string bundleIdentifier() const;

    // $HOME (the passwd entry when HOME is unset).
    std::string homeDirectory() const;
    // ${XDG_DATA_HOME:-$HOME/.local/share}: the user's application-support folder.
    std::string userSupportDirectory() const;
    // The user's support folder joined with the application's name.
    std::string applicationDirectory() const;
    // ${XDG_CONFIG_HOME:-$HOME/.config}
    std::string configDirectory() const;
    // Info.json "QuillonSystemSupportDirectory", "/usr/local/libexec" when missing.
    std::string systemSupportDirectory() const;

private:
    PathHelper() = default;
};

}  // namespace quillon
