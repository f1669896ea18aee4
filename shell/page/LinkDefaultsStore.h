#pragma once

#include "platform/DefaultsStore.h"

namespace quillon {
namespace link {
class LinkClient;
}

// The page process's view of the app process's defaults store: reads and
// writes are calls over the link; the app's change message tells observers.
class LinkDefaultsStore : public DefaultsStore {
public:
    // Listens for the app's change messages on the link.
    explicit LinkDefaultsStore(link::LinkClient& link);

    std::optional<nlohmann::json> value(const std::string& key) const override;
    void setValue(const std::string& key, const nlohmann::json& value) override;
    void removeValue(const std::string& key) override;
    nlohmann::json dictionaryRepresentation() const override;

private:
    link::LinkClient& link_;
};

}  // namespace quillon
