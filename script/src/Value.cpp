/*
 * Wraps engine values for native code: factories for each kind, type tests, conversions, property
 * access and calls, with an empty Value read as undefined throughout. Text leaves through
 * detail::textOf. JSON leaves as engine text, which parseFromScript cleans of unpaired surrogate
 * escapes before nlohmann parses it. Calls, method invocations and construction share callWith,
 * which turns empty arguments into undefined, checks each against the context's machine and hands
 * the engine's return to detail::makeResult.
 */
#include "quillon/script/Value.h"

#include <cmath>
#include <limits>
#include <utility>

#include "Internal.h"
#include "Text.h"
#include "quillon/script/Context.h"
#include "quillon/script/Convert.h"

namespace quillon::script {
namespace {

// A string_view need not end in NUL, and the engine takes keys as C strings, so each name is
// copied first.
std::string nulTerminated(std::string_view text) { return std::string(text); }

// Calls the global of that name with one number as its argument, and gives null when that global
// is not a constructor; the looked-up reference is dropped either way.
JSCValue* newFromConstructor(JSCContext* context, const char* constructorName, double argument) {
    JSCValue* constructor = jsc_context_get_value(context, constructorName);
    JSCValue* made = nullptr;
    if (constructor && jsc_value_is_constructor(constructor))
        made = jsc_value_constructor_call(constructor, G_TYPE_DOUBLE, argument, G_TYPE_NONE);
    if (constructor)
        g_object_unref(constructor);
    return made;
}

// JSON text from the engine, whose unpaired surrogates come as escapes.
std::optional<nlohmann::json> parseFromScript(std::string text) {
    detail::replaceLoneSurrogateEscapes(text);
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

// string and fromJSON both check the byte count before the engine sees the text; above
// kMaxTextBytes a RangeError is thrown from native code.
void refuseLongText(std::size_t bytes) {
    if (bytes > Value::kMaxTextBytes)
        throw ScriptError("RangeError", "text too long for a script string");
}

// Destroy notify for the heap copy that function hands the engine as user data.
void destroyFunction(gpointer function) { delete static_cast<NativeFunction*>(function); }

// The engine's entry for every native function: wraps the argument array and the current context
// in Arguments, and returns whatever detail::runNative makes of the body's run.
JSCValue* functionThunk(GPtrArray* arguments, gpointer function) {
    JSCContext* context = jsc_context_get_current();
    auto* body = static_cast<NativeFunction*>(function);
    return detail::runNative(context, [&] { return (*body)(Arguments(arguments, context)); });
}

// Runs an engine call with the arguments, an empty one passed as undefined.
template <class Call>
Result callWith(JSCContext* context, const std::vector<Value>& arguments, Call call) {
    // passed keeps each argument alive, including the undefined values made here, for as long as
    // raw lends their pointers to the engine call.
    std::vector<Value> passed;
    std::vector<JSCValue*> raw;
    passed.reserve(arguments.size());
    raw.reserve(arguments.size());
    for (const Value& argument : arguments) {
        Value value = argument ? argument : Value::adopt(jsc_value_new_undefined(context));
        detail::checkMachine(context, value.get());
        raw.push_back(value.get());
        passed.push_back(std::move(value));
    }
    return detail::makeResult(context, call(static_cast<guint>(raw.size()), raw.data()));
}

// Builds a failed Result without running script: an undefined value and a TypeError with the given
// message.
Result notCallable(JSCContext* context, const char* what) {
    JSCException* exception = jsc_exception_new_with_name(context, "TypeError", what);
    Result result{Value::adopt(jsc_value_new_undefined(context)), Exception(context, exception)};
    g_object_unref(exception);
    return result;
}

}  // namespace

// adopt is used for each engine call here that hands back a new reference; retain is for pointers
// still owned elsewhere, as in Arguments.
Value Value::adopt(JSCValue* value) noexcept { return Value(detail::ObjectRef<JSCValue>(value)); }

Value Value::retain(JSCValue* value) { return Value(detail::ObjectRef<JSCValue>::retain(value)); }

Value Value::undefined(const Context& context) { return adopt(jsc_value_new_undefined(context.get())); }

Value Value::null(const Context& context) { return adopt(jsc_value_new_null(context.get())); }

Value Value::boolean(const Context& context, bool value) {
    return adopt(jsc_value_new_boolean(context.get(), value));
}

Value Value::number(const Context& context, double value) { return adopt(jsc_value_new_number(context.get(), value)); }

Value Value::string(const Context& context, std::string_view text) {
    refuseLongText(text.size());
    // The bytes wrap text without a copy and are released once the engine has built its string, so
    // text only has to outlive this call; the explicit length keeps NUL characters.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context.get(), bytes);
    g_bytes_unref(bytes);
    return adopt(value);
}

Value Value::date(const Context& context, Date date) {
    // Milliseconds since the epoch, as a double: a point 1.5 s after the epoch gives 1500.0.
    // Without a usable Date constructor the result is undefined.
    const double milliseconds = std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
    JSCValue* made = newFromConstructor(context.get(), "Date", milliseconds);
    return made ? adopt(made) : undefined(context);
}

Value Value::fromJSON(const Context& context, const nlohmann::json& json) {
    // Compact text with non-ASCII kept as is and invalid UTF-8 replaced by U+FFFD instead of
    // thrown on; text the engine refuses gives null, with the exception cleared.
    const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    refuseLongText(text.size());
    JSCValue* value = jsc_value_new_from_json(context.get(), text.c_str());
    if (!value) {
        jsc_context_clear_exception(context.get());
        return null(context);
    }
    return adopt(value);
}

Value Value::object(const Context& context) { return adopt(jsc_value_new_object(context.get(), nullptr, nullptr)); }

Value Value::array(const Context& context) { return adopt(jsc_value_new_array(context.get(), G_TYPE_NONE)); }

Value Value::function(const Context& context, std::string_view name, NativeFunction function) {
    const std::string functionName(name);
    // An empty name goes to the engine as null; destroyFunction frees the heap copy of the
    // function.
    return adopt(jsc_value_new_function_variadic(context.get(), functionName.empty() ? nullptr : functionName.c_str(),
                                                 G_CALLBACK(functionThunk), new NativeFunction(std::move(function)),
                                                 destroyFunction, JSC_TYPE_VALUE));
}

Context Value::context() const { return get() ? Context::retain(jsc_value_get_context(get())) : Context(); }

// An empty side counts as matching, so this only tells apart two real values that come from
// different machines.
bool Value::sameMachine(const Value& other) const {
    if (!get() || !other.get())
        return true;
    return jsc_context_get_virtual_machine(jsc_value_get_context(get())) ==
           jsc_context_get_virtual_machine(jsc_value_get_context(other.get()));
}

bool Value::sameMachine(const Context& context) const {
    if (!get() || !context)
        return true;
    return jsc_context_get_virtual_machine(jsc_value_get_context(get())) == context.machine();
}

bool Value::strictlyEquals(const Value& other) const {
    // Two empty values, or an empty one and undefined, are equal; any other pair with an empty
    // side is not.
    if (!get() || !other.get())
        return isUndefined() && other.isUndefined();
    if (get() == other.get())
        return true;
    if (!sameMachine(other))
        return false;
    // Other pairs use the language's === in this value's context, so NaN differs from NaN; a
    // failed evaluation or call reads as false.
    Context context = this->context();
    Result compare = context.evaluate("(function (a, b) { return a === b; })");
    if (!compare.ok())
        return false;
    Result equal = compare.value.call({*this, other});
    return equal.ok() && equal.value.toBoolean();
}

bool Value::isUndefined() const { return !get() || jsc_value_is_undefined(get()); }
bool Value::isNull() const { return get() && jsc_value_is_null(get()); }
bool Value::isNullish() const { return isUndefined() || isNull(); }
bool Value::isBoolean() const { return get() && jsc_value_is_boolean(get()); }
bool Value::isNumber() const { return get() && jsc_value_is_number(get()); }
bool Value::isString() const { return get() && jsc_value_is_string(get()); }
bool Value::isObject() const { return get() && jsc_value_is_object(get()); }
bool Value::isArray() const { return get() && jsc_value_is_array(get()); }
bool Value::isFunction() const { return get() && jsc_value_is_function(get()); }
bool Value::isDate() const { return isObject() && jsc_value_object_is_instance_of(get(), "Date"); }
bool Value::isArrayBuffer() const { return get() && jsc_value_is_array_buffer(get()); }

std::string Value::toString() const { return get() ? detail::textOf(get()) : std::string(); }

double Value::toNumber() const {
    JSCValue* value = get();
    if (!value)
        return std::numeric_limits<double>::quiet_NaN();
    // The engine's own conversion is the language's for these, and cannot throw.
    if (jsc_value_is_number(value) || jsc_value_is_string(value) || jsc_value_is_boolean(value) ||
        jsc_value_is_undefined(value) || jsc_value_is_null(value))
        return jsc_value_to_double(value);
    // For the rest it would take a big integer as a number: objects (through
    // their primitive), symbols and big integers go through the language's
    // unary plus, which throws for both of the latter.
    const Context context = this->context();
    // The result comes back wrapped in an array, so a throw arrives as a second element instead of
    // an engine exception: a symbol gives [0, e], of length 2.
    const Result convert = context.evaluate("(function (v) { try { return [+v]; } catch (e) { return [0, e]; } })");
    const Result converted = convert.value.call({*this});
    if (!converted.ok())
        throw ScriptError(converted.exception->value());
    if (converted.value.length() > 1)
        throw ScriptError(converted.value.at(1));
    return jsc_value_to_double(converted.value.at(0).get());
}

std::int32_t Value::toInt32() const { return get() ? numberTo<std::int32_t>(toNumber()) : 0; }

bool Value::toBoolean() const { return get() && jsc_value_to_boolean(get()); }

nlohmann::json Value::toJSON() const {
    // An empty or undefined value, an engine refusal (cycles, throwing toJSON) and text nlohmann
    // cannot parse all give JSON null.
    if (isUndefined())
        return nullptr;
    JSCContext* context = jsc_value_get_context(get());
    char* text = jsc_value_to_json(get(), 0);
    if (!text) {
        // Cycles and throwing toJSON methods raise in the engine.
        jsc_context_clear_exception(context);
        return nullptr;
    }
    std::string json(text);
    g_free(text);
    return parseFromScript(std::move(json)).value_or(nullptr);
}

// Unlike toJSON, refusal here gives no value instead of null: a date anywhere, a non-finite number
// or a throw while stringifying gives nullopt.
std::optional<nlohmann::json> Value::toPlainJSON() const {
    if (!get())
        return std::nullopt;
    std::optional<std::string> text = detail::plainJSONOf(get());
    if (!text)
        return std::nullopt;
    return parseFromScript(std::move(*text));
}

std::optional<Date> Value::toDate() const {
    // Nullish values have no date; any other value goes through toNumber, which may throw, so a
    // Date gives its time value.
    if (isNullish())
        return std::nullopt;
    const double milliseconds = toNumber();
    // An invalid date gives NaN and so no date; a finite value is rounded to whole microseconds,
    // so 1500.0004 ms gives 1500000 µs.
    if (!std::isfinite(milliseconds))
        return std::nullopt;
    // Whole microseconds stay exact in a double for every date a script holds.
    return Date(std::chrono::microseconds(std::llround(milliseconds * 1000.0)));
}

// An empty Value gives an empty one. A primitive gives undefined in its own context, so length()
// of a string reads undefined, not its character count.
Value Value::property(std::string_view name) const {
    if (!get())
        return Value();
    if (!isObject())
        return adopt(jsc_value_new_undefined(jsc_value_get_context(get())));
    const std::string key = nulTerminated(name);
    return adopt(jsc_value_object_get_property(get(), key.c_str()));
}

Value Value::at(unsigned index) const {
    if (!get())
        return Value();
    if (!isObject())
        return adopt(jsc_value_new_undefined(jsc_value_get_context(get())));
    return adopt(jsc_value_object_get_property_at_index(get(), index));
}

bool Value::hasProperty(std::string_view name) const {
    if (!isObject())
        return false;
    const std::string key = nulTerminated(name);
    return jsc_value_object_has_property(get(), key.c_str());
}

// Writes to a primitive or an empty Value are ignored, and an empty value is stored as undefined;
// otherwise checkMachine sees the value before it is stored.
void Value::setProperty(std::string_view name, const Value& value) const {
    if (!isObject())
        return;
    JSCContext* context = jsc_value_get_context(get());
    const std::string key = nulTerminated(name);
    if (!value) {
        Value undefinedValue = adopt(jsc_value_new_undefined(context));
        jsc_value_object_set_property(get(), key.c_str(), undefinedValue.get());
        return;
    }
    detail::checkMachine(context, value.get());
    jsc_value_object_set_property(get(), key.c_str(), value.get());
}

void Value::setAt(unsigned index, const Value& value) const {
    if (!isObject())
        return;
    JSCContext* context = jsc_value_get_context(get());
    Value stored = value ? value : adopt(jsc_value_new_undefined(context));
    detail::checkMachine(context, stored.get());
    jsc_value_object_set_property_at_index(get(), index, stored.get());
}

std::uint32_t Value::length() const {
    Value lengthValue = property("length");
    return static_cast<std::uint32_t>(lengthValue.toInt32());
}

std::vector<std::string> Value::propertyNames() const {
    std::vector<std::string> names;
    if (!isObject())
        return names;
    // The engine returns null when there are no enumerable properties; both the loop and
    // g_strfreev accept that.
    gchar** list = jsc_value_object_enumerate_properties(get());
    for (gchar** name = list; name && *name; ++name)
        names.emplace_back(*name);
    g_strfreev(list);
    return names;
}

Result Value::call(std::initializer_list<Value> arguments) const { return call(std::vector<Value>(arguments)); }

Result Value::call(const std::vector<Value>& arguments) const {
    // An empty callee gives a default Result without touching the engine; a non-function gives a
    // TypeError Result without running script.
    if (!get())
        return Result{};
    JSCContext* context = jsc_value_get_context(get());
    if (!isFunction())
        return notCallable(context, "value is not a function");
    return callWith(context, arguments, [&](guint count, JSCValue** raw) {
        return jsc_value_function_callv(get(), count, raw);
    });
}

Result Value::invoke(std::string_view method, const std::vector<Value>& arguments) const {
    if (!get())
        return Result{};
    JSCContext* context = jsc_value_get_context(get());
    if (!isObject() || !property(method).isFunction())
        return notCallable(context, "no such method");
    const std::string name = nulTerminated(method);
    return callWith(context, arguments, [&](guint count, JSCValue** raw) {
        return jsc_value_object_invoke_methodv(get(), name.c_str(), count, raw);
    });
}

Result Value::construct(const std::vector<Value>& arguments) const {
    if (!get())
        return Result{};
    JSCContext* context = jsc_value_get_context(get());
    if (!jsc_value_is_constructor(get()))
        return notCallable(context, "value is not a constructor");
    return callWith(context, arguments, [&](guint count, JSCValue** raw) {
        return jsc_value_constructor_callv(get(), count, raw);
    });
}

Value Arguments::operator[](std::size_t index) const {
    // Indexes past the end give an empty Value, which reads as undefined; retain is used because
    // the array keeps its own references.
    if (!arguments_ || index >= arguments_->len)
        return Value();
    return Value::retain(static_cast<JSCValue*>(g_ptr_array_index(arguments_, index)));
}

Context Arguments::context() const { return Context::retain(context_); }

ScriptError::ScriptError(std::string name, const std::string& message)
    : std::runtime_error(message), name_(std::move(name)) {}

ScriptError::ScriptError(Value thrown)
    : std::runtime_error(thrown.toString()), name_(), thrown_(std::move(thrown)) {}

}  // namespace quillon::script
