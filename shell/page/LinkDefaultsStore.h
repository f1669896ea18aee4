#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "platform/DefaultsStore.h"

namespace quillon {
namespace link {
class LinkClient;
struct DefaultsChange;
}

// The page process's view of the app process's defaults store: reads and
// writes are calls over the link; the app's change message tells observers of
// changes made elsewhere, and the answer to a write of this process tells
// them of that change while the write runs.
class LinkDefaultsStore : public DefaultsStore {
public:
    // Listens for the app's change messages on the link.
    explicit LinkDefaultsStore(link::LinkClient& link);

    std::optional<nlohmann::json> value(const std::string& key) const override;
    void setValue(const std::string& key, const nlohmann::json& value) override;
    void removeValue(const std::string& key) override;
    nlohmann::json dictionaryRepresentation() const override;

private:
    // A change this process made: its observers hear of it during the call,
    // and the app's message for it later is passed over.
    void changedHere(const link::DefaultsChange& change);

    link::LinkClient& link_;
    std::mutex changesMutex_;
    std::set<std::uint64_t> heardChanges_;
};

}  // namespace quillon
