/*
 * Reads and writes typed user defaults under kKeyPrefix and relays store changes to the page. Each
 * read goes through readAs, which turns the stored JSON into the requested type, and each write
 * turns the script value into JSON for the store. Keys get the prefix at most once, so "a" and the
 * prefixed "a" name one entry. The constructor adds an observer to the store from standardStore
 * that fires userDefaultsChanged in the web view's main frame, until the page retires or the
 * object is destroyed.
 */
#include "shell/page/Defaults.h"

#include <cmath>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "platform/DefaultsStore.h"
#include "quillon/script/Class.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/Event.h"
#include "shell/page/WebViewHandle.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(Defaults);

namespace {

// A null or undefined type means "string"; any other value goes by its text, so an unknown word
// matches no branch of readAs or set.
std::string typeWord(const script::Value& type) { return type.isNullish() ? "string" : type.toString(); }

// A stored number or numeric text as a double; none for anything else.
std::optional<double> numberOf(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    // true and false count as 1 and 0, so a stored bool reads back as an int or a float.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        char* end = nullptr;
        // strtod takes the longest numeric prefix: "12abc" gives 12, "abc" leaves end at the start
        // and gives none, and "inf" and "nan" read as those numbers.
        double number = std::strtod(text.c_str(), &end);
        if (end != text.c_str()) return number;
    }
    return std::nullopt;
}

// A double as the single-precision value nearest to it; beyond that range,
// an infinity of its sign.
double singlePrecision(double number) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // halfway between the largest float and 2^128
    // For example 1e39 is past the midpoint, so it gives +inf.
    if (std::fabs(number) >= kRoundsToInfinity) return std::copysign(HUGE_VAL, number);
    // Between the largest float and the midpoint the nearest float is the largest one; this clamp
    // keeps the float cast below in range.
    if (std::fabs(number) > kLargest) return std::copysign(kLargest, number);
    // In range, the round trip through float drops precision: 0.1 becomes 0.100000001490116...
    return static_cast<double>(static_cast<float>(number));
}

nlohmann::json prefixedEntries(const nlohmann::json& all) {
    nlohmann::json entries = nlohmann::json::object();
    // A store that gives no object yields an empty dictionary.
    if (!all.is_object()) return entries;
    for (const auto& [key, value] : all.items())
        if (key.starts_with(Defaults::kKeyPrefix)) entries[key] = value;
    return entries;
}

}  // namespace

Defaults::Defaults(const std::shared_ptr<WindowControllerHandle>& windowController) : Command(windowController) {
    store_ = DefaultsStore::standardStore();
    // The observer captures this, so it must be removed before the object is destroyed, which the
    // destructor does.
    observer_ = store_->addObserver([this](const nlohmann::json& entries) { defaultsChanged(entries); });
}

Defaults::~Defaults() { store_->removeObserver(observer_); }

// Events stop when the page retires, though the object may live on until its wrapper is collected.
void Defaults::scriptContextRetired() { store_->removeObserver(observer_); }

std::string Defaults::addPrefix(const std::string& key) {
    // A key that already has the prefix is kept as it is, so no key gets it twice.
    return key.starts_with(kKeyPrefix) ? key : kKeyPrefix + key;
}

bool Defaults::isURL(const std::string& text) {
    // The characters of a URI reference; '%' only as the start of an escape.
    static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string::npos) continue;
        // A '%' passes only with two hex digits after it, which the loop then skips: "a%2Fb"
        // passes, while "a%2" and "a%zz" fail.
        if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            i += 2;
            continue;
        }
        return false;
    }
    // Every character passed, so an empty text also counts as a URL.
    return true;
}

std::optional<nlohmann::json> Defaults::readAs(const std::optional<nlohmann::json>& stored, const std::string& type) {
    // Nothing stored gives none for these two types.
    if (type == "string" || type == "url") {
        if (!stored) return std::nullopt;
        if (stored->is_string()) {
            if (type == "url" && !isURL(stored->get_ref<const std::string&>())) return std::nullopt;
            return stored;
        }
        // A stored number reads as its JSON text, e.g. 3 gives "3"; url takes no numbers, and
        // bools or objects give none.
        if (type == "string" && stored->is_number()) return stored->dump();
        return std::nullopt;
    }
    if (type == "int") {
        auto number = stored ? numberOf(*stored) : std::nullopt;
        // Cut toward zero; beyond the range, its nearest end.
        return number ? script::numberTo<std::int64_t>(*number) : 0;
    }
    if (type == "bool") {
        if (!stored) return false;
        if (stored->is_string()) {
            const std::string& text = stored->get_ref<const std::string&>();
            // Only these three spellings are true as text; other text falls to numberOf, so "1" is
            // true while "no" and "0" are false.
            if (text == "YES" || text == "yes" || text == "true") return true;
        }
        auto number = numberOf(*stored);
        return number && *number != 0;
    }
    if (type == "float") {
        auto number = stored ? numberOf(*stored) : std::nullopt;
        // float also always gives a number, 0.0 when nothing numeric is stored; a stored "inf"
        // from set reads back as infinity.
        return number ? nlohmann::json(singlePrecision(*number)) : nlohmann::json(0.0);
    }
    if (type == "object") {
        // Arrays and all other values give none.
        if (stored && stored->is_object()) return stored;
        return std::nullopt;
    }
    // Any other type word gives none, which get returns as undefined.
    return std::nullopt;
}

script::Value Defaults::get(script::Value key, script::Value type) {
    auto context = script::Context::current();
    // A null or undefined key reads as undefined without touching the store.
    if (key.isNullish()) return script::Value::undefined(context);
    auto value = readAs(DefaultsStore::standard().value(addPrefix(key.toString())), typeWord(type));
    if (!value) return script::Value::undefined(context);
    // Numbers directly: JSON text would turn NaN and the infinities into null.
    if (value->is_number()) return script::Value::number(context, value->get<double>());
    return script::Value::fromJSON(context, *value);
}

void Defaults::set(script::Value key, script::Value value, script::Value type) {
    // A null or undefined key writes nothing.
    if (key.isNullish()) return;
    const std::string prefixed = addPrefix(key.toString());
    const std::string word = typeWord(type);
    auto& store = DefaultsStore::standard();
    // Only string, int, bool, float and url write; "object" or any other word leaves the store
    // unchanged.
    if (word == "string") {
        store.setValue(prefixed, value.toString());
    } else if (word == "int") {
        store.setValue(prefixed, static_cast<std::int64_t>(value.toInt32()));
    } else if (word == "bool") {
        store.setValue(prefixed, value.toBoolean());
    } else if (word == "float") {
        // JSON has no NaN or infinity: those are kept as their text, which reads back as the number.
        const double number = singlePrecision(value.toNumber());
        // For example 1e39 rounds to +inf and is stored as the text "inf".
        if (std::isfinite(number)) store.setValue(prefixed, number);
        else store.setValue(prefixed, std::isnan(number) ? "nan" : number > 0 ? "inf" : "-inf");
    } else if (word == "url") {
        // A text that is no URL gives no URL, which clears the key.
        const std::string text = value.toString();
        if (isURL(text)) store.setValue(prefixed, text);
        else store.removeValue(prefixed);
    }
}

void Defaults::remove(script::Value key) {
    // A null or undefined key removes nothing.
    if (key.isNullish()) return;
    DefaultsStore::standard().removeValue(addPrefix(key.toString()));
}

// A fresh snapshot of the whole store on each call.
nlohmann::json Defaults::defaultsDictionary() { return prefixedEntries(DefaultsStore::standard().dictionaryRepresentation()); }

script::Value Defaults::defaults() const {
    return script::Value::fromJSON(script::Context::current(), defaultsDictionary());
}

void Defaults::defaultsChanged(const nlohmann::json& entries) {
    auto view = webView();
    // A command whose web view is gone fires nothing, though it keeps observing.
    if (!view) return;
    // Only the prefixed entries go to the page, as the event's data on document.
    Event::triggerEvent("userDefaultsChanged", prefixedEntries(entries), view->mainFrameContext());
}

}  // namespace quillon
