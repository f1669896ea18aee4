#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillon/script/Value.h"
#include "shell/page/Command.h"

namespace quillon {

// One posted notification as its poster keeps it.
struct KeptNotification {
    nlohmann::json id;  // the identifier as the page gave it, or a new UUID text
    std::string title;
    script::Date sentOn;
};

// Posting and withdrawing, shared by `Tessiro` and `Notify`: the desktop's
// notification center lives in the app process.
namespace notifications {
// Posts a notification, or shows an alert attached to the main window for
// the type "sheet". The entry to keep; none for a sheet or without a title.
std::optional<KeptNotification> post(const nlohmann::json& options);
// Withdraws the application's delivered notifications whose "id" is the
// identifier, or all of them for "*"; the "id" values of those withdrawn
// (null for one without).
std::vector<nlohmann::json> withdraw(const std::string& identifier);
// The kept entries as a script array of {"id", "title", "sentOn" (a date)}.
script::Value keptList(const std::vector<KeptNotification>& kept);
}  // namespace notifications

// The `Notify` command object: posts like `Tessiro.notify`, withdraws
// without touching its own kept list.
class Notify : public Command {
public:
    using Command::Command;
    static void describe(script::ClassBuilder<Notify>& c) {
        c.name("Notify");
        c.method("notify:", &Notify::notify);
        c.method("close:", &Notify::close);
        c.property("notifications", &Notify::notifications);
    }

    void notify(const nlohmann::json& options);
    void close(const std::optional<std::string>& identifier);
    script::Value notifications() const { return notifications::keptList(kept_); }
    const std::vector<KeptNotification>& kept() const { return kept_; }
    // Whether the platform has a notification center: always here.
    static bool available() { return true; }

private:
    std::vector<KeptNotification> kept_;
};

}  // namespace quillon
