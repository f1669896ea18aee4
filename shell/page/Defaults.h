#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/page/Command.h"

namespace quillon {

class DefaultsStore;

// `Defaults`: typed access to the user defaults in the page's own name space
// (every key under the prefix "Tessiro_"), and the page event
// "userDefaultsChanged" on every change of the store, whoever made it.
class Defaults : public Command {
public:
    static constexpr const char* kKeyPrefix = "Tessiro_";

    explicit Defaults(const std::shared_ptr<WindowControllerHandle>& windowController);
    ~Defaults() override;

    static void describe(script::ClassBuilder<Defaults>& c) {
        c.name("Defaults");
        c.method("get:ofType:", &Defaults::get, "get");
        c.method("setKey:withValue:ofType:", &Defaults::set, "set");
        c.method("remove:", &Defaults::remove, "remove");
        c.property("defaults", &Defaults::defaults);
    }

    script::Value get(script::Value key, script::Value type);
    void set(script::Value key, script::Value value, script::Value type);
    void remove(script::Value key);
    script::Value defaults() const;

    static std::string addPrefix(const std::string& key);
    // Every entry of the store under the prefix, keys with their prefix.
    static nlohmann::json defaultsDictionary();
    // The event for one change, with the store's entries right after it.
    void defaultsChanged(const nlohmann::json& entries);
    // The page is gone: its object no longer hears of changes.
    void scriptContextRetired() override;

    // The conversions of a typed read and write of a stored JSON value.
    static std::optional<nlohmann::json> readAs(const std::optional<nlohmann::json>& stored, const std::string& type);
    // True when the text is a URL reference (absolute or relative).
    static bool isURL(const std::string& text);

private:
    std::shared_ptr<DefaultsStore> store_;  // the store observed
    std::uint64_t observer_ = 0;
};

}  // namespace quillon
