/*
 * Posts desktop notifications and alert sheets by sending messages over the host link to the app
 * process, and withdraws delivered ones there by identifier. The `Notify` command keeps an entry
 * for each titled post and turns its entries into a script array; closing withdraws in the app
 * process but leaves its kept entries as they are.
 */
#include "shell/page/Notify.h"

#include <chrono>

#include <glib.h>

#include "quillon/script/Context.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/HostLink.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(Notify);

namespace notifications {
namespace {
// The Boolean reading of a "sound" value; none for null and what has none.
std::optional<bool> booleanOf(const nlohmann::json& value) {
    // Numbers read as true unless zero; a string reads by its first non-blank character, so " yes"
    // and "7" are true, "no" and "0" false, and a blank string false rather than none.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        auto first = text.find_first_not_of(" \t\n");
        if (first == std::string::npos) return false;
        const char c = text[first];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return std::nullopt;
}

std::string uuidText() {
    gchar* uuid = g_uuid_string_random();
    std::string text = uuid;
    g_free(uuid);
    // The random UUID comes in a newly allocated buffer freed with g_free; the copy is
    // upper-cased.
    for (char& c : text) c = static_cast<char>(g_ascii_toupper(c));
    return text;
}

const nlohmann::json* member(const nlohmann::json& options, const char* key) {
    if (!options.is_object()) return nullptr;
    auto it = options.find(key);
    // An explicit null counts as absent.
    return it == options.end() || it->is_null() ? nullptr : &*it;
}

std::string textOf(const nlohmann::json* value) {
    if (!value) return {};
    // Non-string values become their JSON text, so 5 gives "5".
    return value->is_string() ? value->get<std::string>() : value->dump();
}
}  // namespace

std::optional<KeptNotification> post(const nlohmann::json& options) {
    const nlohmann::json* type = member(options, "type");
    if (type && type->is_string() && type->get<std::string>() == "sheet") {
        HostLink::call(link::NotificationsSheet{textOf(member(options, "title")), textOf(member(options, "content"))});
        return std::nullopt;
    }
    const nlohmann::json* given = member(options, "id");
    // A given id is passed on as whatever JSON it is, not only a string.
    const nlohmann::json id = given ? *given : nlohmann::json(uuidText());
    const nlohmann::json* sound = member(options, "sound");
    // Only a sound that reads false silences; a missing one, or one with no reading such as an
    // array, keeps the sound.
    const bool silent = sound && booleanOf(*sound) == false;
    HostLink::call(link::NotificationsPost{id, textOf(member(options, "title")), textOf(member(options, "content")),
                                           textOf(member(options, "subtitle")), !silent});
    const nlohmann::json* title = member(options, "title");
    // An untitled notification is still posted but not kept.
    if (!title) return std::nullopt;
    return KeptNotification{id, textOf(title), std::chrono::system_clock::now()};
}

std::vector<nlohmann::json> withdraw(const std::string& identifier) {
    return HostLink::call(link::NotificationsClose{identifier}).value_or({});
}

script::Value keptList(const std::vector<KeptNotification>& kept) {
    const script::Context context = script::Context::current();
    script::Value list = script::Value::array(context);
    unsigned index = 0;
    for (const auto& entry : kept) {
        script::Value item = script::Value::object(context);
        item.setProperty("id", script::Value::fromJSON(context, entry.id));
        item.setProperty("title", script::Value::string(context, entry.title));
        item.setProperty("sentOn", script::Value::date(context, entry.sentOn));
        list.setAt(index++, item);
    }
    return list;
}

}  // namespace notifications

void Notify::notify(const nlohmann::json& options) {
    if (auto entry = notifications::post(options)) kept_.push_back(std::move(*entry));
}

void Notify::close(const std::optional<std::string>& identifier) {
    if (identifier) notifications::withdraw(*identifier);
}

}  // namespace quillon
