#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillon {

// Starting the program at login: an XDG autostart entry for the login-item
// helper identifier, and the last choice the desktop accepted, kept in the
// defaults under "LaunchAtLogin".
class LaunchAtLoginController {
public:
    static constexpr const char* kDefaultsKey = "LaunchAtLogin";

    static LaunchAtLoginController& shared();

    // Writes or removes the autostart entry; the choice is remembered only when
    // that worked. Logs the outcome either way.
    void setEnabled(bool enabled);
    // The remembered choice; never looks at the autostart folder.
    bool isEnabled() const;

    // ${XDG_CONFIG_HOME}/autostart/<helper identifier>.desktop; none when
    // Info.json names no usable identifier.
    static std::optional<std::filesystem::path> autostartEntryPath();
    // The desktop entry that starts the given program.
    static std::string desktopEntry(const std::string& name, const std::filesystem::path& program);
    // One argument of a desktop entry's Exec key, quoted and escaped so that
    // the desktop reads it back unchanged.
    static std::string execArgument(const std::string& argument);

private:
    LaunchAtLoginController() = default;
    // The stand-in for the desktop's login-items service.
    static bool setLoginItemEnabled(bool enabled);
};

}  // namespace quillon
