// Script text to native text, whole: the engine's own conversion to UTF-8
// stops at the first unpaired UTF-16 surrogate, so every conversion of this
// layer goes through here, where each such surrogate becomes U+FFFD first.
#include "Text.h"

#include <cstdint>

namespace quillon::script::detail {
namespace {

constexpr const char* kHelpersKey = "quillon-script-text-helpers";

// Run in a context of the layer's own on the page's machine, so that nothing
// a page changes in its globals or prototypes reaches them.
constexpr const char* kHelpersSource = R"JS((function () {
    'use strict';
    var toWellFormed = String.prototype.toWellFormed || function () {
        return this.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/g,
                            function (match, before) { return before === undefined ? '\uFFFD' : before + '\uFFFD'; });
    };
    var getTime = Date.prototype.getTime;
    var stringify = JSON.stringify;
    var isFiniteNumber = Number.isFinite;
    function isDate(value) {
        try { getTime.call(value); return true; } catch (e) { return false; }
    }
    function refuse() { throw new TypeError('no JSON value'); }
    return {
        text: function (value) { return toWellFormed.call(typeof value === 'string' ? value : `${value}`); },
        plainJSON: function (value) {
            return stringify(value, function (key, converted) {
                if (isDate(this[key])) refuse();
                if (typeof converted === 'number' && !isFiniteNumber(converted)) refuse();
                return converted;
            });
        }
    };
})())JS";

struct Helpers {
    JSCContext* context = nullptr;
    JSCValue* text = nullptr;
    JSCValue* plainJSON = nullptr;

    ~Helpers() {
        if (text) g_object_unref(text);
        if (plainJSON) g_object_unref(plainJSON);
        if (context) g_object_unref(context);
    }
};

void deleteHelpers(gpointer helpers) { delete static_cast<Helpers*>(helpers); }

// Made once per machine and kept with it (see releaseTextHelpers).
Helpers* helpersFor(JSCContext* context) {
    JSCVirtualMachine* machine = jsc_context_get_virtual_machine(context);
    if (auto* found = static_cast<Helpers*>(g_object_get_data(G_OBJECT(machine), kHelpersKey))) return found;
    auto* helpers = new Helpers;
    helpers->context = jsc_context_new_with_virtual_machine(machine);
    JSCValue* made = jsc_context_evaluate(helpers->context, kHelpersSource, -1);
    if (made && jsc_value_is_object(made)) {
        helpers->text = jsc_value_object_get_property(made, "text");
        helpers->plainJSON = jsc_value_object_get_property(made, "plainJSON");
    }
    if (made) g_object_unref(made);
    jsc_context_clear_exception(helpers->context);
    g_object_set_data_full(G_OBJECT(machine), kHelpersKey, helpers, deleteHelpers);
    return helpers;
}

// The UTF-8 bytes of a script string; empty (and the exception dropped) when
// the engine gives none.
std::string bytesOf(JSCValue* value) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (!bytes) {
        jsc_context_clear_exception(jsc_value_get_context(value));
        return {};
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string result(data ? data : "", size);
    g_bytes_unref(bytes);
    return result;
}

// Calls a helper with one value; none when it throws (the exception dropped).
JSCValue* callHelper(Helpers* helpers, JSCValue* function, JSCValue* value) {
    if (!function) return nullptr;
    JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (jsc_context_get_exception(helpers->context)) {
        jsc_context_clear_exception(helpers->context);
        if (result) g_object_unref(result);
        return nullptr;
    }
    return result;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at the position; -1 for none.
long escapedUnit(const std::string& text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

}  // namespace

std::string textOf(JSCValue* value) {
    if (!value) return {};
    // Numbers, Booleans, undefined and null have no surrogates to lose.
    if (!jsc_value_is_string(value) && !jsc_value_is_object(value)) return bytesOf(value);
    Helpers* helpers = helpersFor(jsc_value_get_context(value));
    JSCValue* whole = callHelper(helpers, helpers->text, value);
    if (!whole) return {};
    std::string text = bytesOf(whole);
    g_object_unref(whole);
    return text;
}

std::optional<std::string> plainJSONOf(JSCValue* value) {
    if (!value) return std::nullopt;
    Helpers* helpers = helpersFor(jsc_value_get_context(value));
    JSCValue* json = callHelper(helpers, helpers->plainJSON, value);
    if (!json) return std::nullopt;
    std::optional<std::string> text;
    if (jsc_value_is_string(json)) text = bytesOf(json);
    g_object_unref(json);
    return text;
}

void replaceLoneSurrogateEscapes(std::string& json) {
    std::size_t i = 0;
    while (i < json.size()) {
        if (json[i] != '\\') {
            ++i;
            continue;
        }
        const long unit = escapedUnit(json, i);
        if (unit < 0) {
            i += 2;  // another escape: its character is never a backslash that starts one
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long next = escapedUnit(json, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 12;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) json.replace(i + 2, 4, "fffd");
        i += 6;
    }
}

void releaseTextHelpers(JSCVirtualMachine* machine) { g_object_set_data(G_OBJECT(machine), kHelpersKey, nullptr); }

}  // namespace quillon::script::detail
