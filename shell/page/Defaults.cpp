#include "shell/page/Defaults.h"

#include <cmath>
#include <cctype>
#include <cstdlib>

#include "platform/DefaultsStore.h"
#include "quillon/script/Class.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/Event.h"
#include "shell/page/WebViewHandle.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(Defaults);

namespace {

std::string typeWord(const script::Value& type) { return type.isNullish() ? "string" : type.toString(); }

// A stored number or numeric text as a double; none for anything else.
std::optional<double> numberOf(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        char* end = nullptr;
        double number = std::strtod(text.c_str(), &end);
        if (end != text.c_str()) return number;
    }
    return std::nullopt;
}

}  // namespace

Defaults::Defaults(const std::shared_ptr<WindowControllerHandle>& windowController) : Command(windowController) {
    store_ = DefaultsStore::standardStore();
    observer_ = store_->addObserver([this] { defaultsChanged(); });
}

Defaults::~Defaults() { store_->removeObserver(observer_); }

std::string Defaults::addPrefix(const std::string& key) {
    return key.starts_with(kKeyPrefix) ? key : kKeyPrefix + key;
}

bool Defaults::isURL(const std::string& text) {
    // The characters of a URI reference; '%' only as the start of an escape.
    static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string::npos) continue;
        if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

std::optional<nlohmann::json> Defaults::readAs(const std::optional<nlohmann::json>& stored, const std::string& type) {
    if (type == "string" || type == "url") {
        if (!stored) return std::nullopt;
        if (stored->is_string()) {
            if (type == "url" && !isURL(stored->get_ref<const std::string&>())) return std::nullopt;
            return stored;
        }
        if (type == "string" && stored->is_number()) return stored->dump();
        return std::nullopt;
    }
    if (type == "int") {
        auto number = stored ? numberOf(*stored) : std::nullopt;
        if (!number || !std::isfinite(*number)) return 0;
        return static_cast<std::int64_t>(*number);
    }
    if (type == "bool") {
        if (!stored) return false;
        if (stored->is_string()) {
            const std::string& text = stored->get_ref<const std::string&>();
            if (text == "YES" || text == "yes" || text == "true") return true;
        }
        auto number = numberOf(*stored);
        return number && *number != 0;
    }
    if (type == "float") {
        auto number = stored ? numberOf(*stored) : std::nullopt;
        return number ? static_cast<double>(static_cast<float>(*number)) : 0.0;
    }
    if (type == "object") {
        if (stored && stored->is_object()) return stored;
        return std::nullopt;
    }
    return std::nullopt;
}

script::Value Defaults::get(script::Value key, script::Value type) {
    auto context = script::Context::current();
    if (key.isNullish()) return script::Value::undefined(context);
    auto value = readAs(DefaultsStore::standard().value(addPrefix(key.toString())), typeWord(type));
    return value ? script::Value::fromJSON(context, *value) : script::Value::undefined(context);
}

void Defaults::set(script::Value key, script::Value value, script::Value type) {
    if (key.isNullish()) return;
    const std::string prefixed = addPrefix(key.toString());
    const std::string word = typeWord(type);
    auto& store = DefaultsStore::standard();
    if (word == "string") {
        store.setValue(prefixed, value.toString());
    } else if (word == "int") {
        store.setValue(prefixed, static_cast<std::int64_t>(value.toInt32()));
    } else if (word == "bool") {
        store.setValue(prefixed, value.toBoolean());
    } else if (word == "float") {
        store.setValue(prefixed, static_cast<double>(static_cast<float>(value.toNumber())));
    } else if (word == "url") {
        // A text that is no URL gives no URL, which clears the key.
        const std::string text = value.toString();
        if (isURL(text)) store.setValue(prefixed, text);
        else store.removeValue(prefixed);
    }
}

void Defaults::remove(const std::string& key) {
    DefaultsStore::standard().removeValue(addPrefix(key));
}

nlohmann::json Defaults::defaultsDictionary() {
    nlohmann::json entries = nlohmann::json::object();
    const nlohmann::json all = DefaultsStore::standard().dictionaryRepresentation();
    for (const auto& [key, value] : all.items())
        if (key.starts_with(kKeyPrefix)) entries[key] = value;
    return entries;
}

script::Value Defaults::defaults() const {
    return script::Value::fromJSON(script::Context::current(), defaultsDictionary());
}

void Defaults::defaultsChanged() {
    auto view = webView();
    if (!view) return;
    Event::triggerEvent("userDefaultsChanged", defaultsDictionary(), view->mainFrameContext());
}

}  // namespace quillon
