#pragma once

#include <memory>

namespace quillon {

// The system's shared software updater: a check for an update of the package
// that holds the program. The system may have none. Every check ends in one
// notification to the user: an update, no update, or why there is no answer.
class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    // Starts a check and returns; the updater works on its own from there.
    virtual void checkForUpdates() = 0;

    // The shared updater: PackageKit's when it is on the system bus, none
    // otherwise (or what a test set).
    static std::shared_ptr<SoftwareUpdater> shared();
    // A check by the shared updater; without one, the user is told that no
    // check can be made.
    static void checkShared();
    static void setShared(std::shared_ptr<SoftwareUpdater> updater);
};

}  // namespace quillon
