#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quillon {

// The badge of the application's launcher (dock) entry.
class DockTile {
public:
    virtual ~DockTile() = default;
    // None clears the badge.
    virtual void setBadgeLabel(const std::optional<std::string>& label) = 0;
    virtual std::optional<std::string> badgeLabel() const = 0;

    // The application's tile, as the process set it (ServiceNotSet before).
    static DockTile& shared();
    static void setShared(std::shared_ptr<DockTile> tile);
};

}  // namespace quillon
