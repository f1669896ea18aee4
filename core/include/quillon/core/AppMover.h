#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

// Makes sure that the program runs from an Applications folder: offers to
// install a bundle started elsewhere, copies it there (with administrator
// rights when needed), deletes the started copy and restarts from the
// installed one.
class AppMover {
public:
    AppMover() = delete;

    // Runs on the main thread. After a move the process ends (status 0) once
    // the main loop runs again.
    static void moveIfNecessary();

    // The application object, the workspace and this process as the move needs
    // them. The app process installs one; without one there is no application
    // to move and moveIfNecessary() does nothing.
    class Host {
    public:
        virtual ~Host() = default;

        // The application object: whether it is the active one, bringing it
        // forward, and its own terminate sequence.
        virtual bool isActive() = 0;
        virtual void activate() = 0;
        virtual void terminate() = 0;

        // Whether some process runs a program of that bundle (a /proc scan).
        virtual bool isApplicationRunning(const std::filesystem::path& bundle);
        // Starts the bundle's program, which brings a running copy forward.
        virtual void open(const std::filesystem::path& bundle);
        // Whether the current user may write there (access(2)).
        virtual bool isWritableFile(const std::filesystem::path& path);

        // This process: the one the relaunch waits for, and its end.
        virtual int processIdentifier();
        virtual void exitProcess(int status);
    };
    static void setHost(std::shared_ptr<Host> host);
    static std::shared_ptr<Host> host();

    // The machine's Applications folder, /opt/Applications unless set; an
    // empty path puts the default back.
    static void setLocalApplicationsDirectory(std::filesystem::path folder);

private:
    struct InstallResult {
        bool cancelled = false;
        bool succeeded = false;
    };

    static bool isInApplicationsFolder();
    static std::optional<std::filesystem::path> preferredInstallDirectory();
    static std::vector<std::filesystem::path> candidateInstallDirectories(
        const std::vector<std::filesystem::path>& folders);
    static std::vector<std::filesystem::path> applicationsDirectories();
    static std::optional<std::string> appName();
    static InstallResult authorizedInstall(const std::filesystem::path& source,
                                           const std::filesystem::path& destination);
    static InstallResult runAuthorizedShell(const std::string& destination, const std::string& source);
    static void relaunch(const std::filesystem::path& destination, std::shared_ptr<Host> host);
};

}  // namespace quillon
