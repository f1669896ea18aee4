#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include "quillon/script/Exception.h"
#include "quillon/script/ObjectRef.h"

namespace quillon::script {

class Arguments;
class Context;
struct Result;

using Date = std::chrono::system_clock::time_point;
// A native function callable from scripts; an empty result is undefined.
using NativeFunction = std::function<Value(const Arguments&)>;

// A strong reference to one script value of one context. An empty Value holds
// nothing and reads as undefined. Values are used, and released, on the thread
// of their context only.
class Value {
public:
    Value() noexcept = default;

    // Takes over a new reference / adds a reference of its own.
    static Value adopt(JSCValue* value) noexcept;
    static Value retain(JSCValue* value);

    static Value undefined(const Context& context);
    static Value null(const Context& context);
    static Value boolean(const Context& context, bool value);
    static Value number(const Context& context, double value);
    // The most UTF-8 bytes the engine makes a string of: one byte more
    // aborts the process, whatever the characters.
    static constexpr std::size_t kMaxTextBytes = 0x7fffffff;
    // A longer text throws a script RangeError (ScriptError).
    static Value string(const Context& context, std::string_view text);
    static Value date(const Context& context, Date date);
    // Objects and arrays through JSON text; a string that is not UTF-8 gets
    // replacement characters. JSON text longer than a string holds throws a
    // script RangeError.
    static Value fromJSON(const Context& context, const nlohmann::json& json);
    static Value object(const Context& context);
    static Value array(const Context& context);
    static Value function(const Context& context, std::string_view name, NativeFunction function);
    // Any convertible native value (see Convert.h).
    template <class T>
    static Value from(const Context& context, T&& value);

    JSCValue* get() const noexcept { return ref_.get(); }
    // Hands the reference over to the caller.
    JSCValue* release() noexcept { return ref_.release(); }
    bool isEmpty() const noexcept { return get() == nullptr; }
    explicit operator bool() const noexcept { return get() != nullptr; }
    Context context() const;
    // Whether both values (or this value and the context) live in one machine.
    bool sameMachine(const Value& other) const;
    bool sameMachine(const Context& context) const;
    // The same script value: the same object, or equal primitives (===).
    bool strictlyEquals(const Value& other) const;

    bool isUndefined() const;  // an empty value too
    bool isNull() const;
    bool isNullish() const;  // undefined, null or empty
    bool isBoolean() const;
    bool isNumber() const;
    bool isString() const;
    bool isObject() const;
    bool isArray() const;
    bool isFunction() const;
    bool isDate() const;
    bool isArrayBuffer() const;

    // The engine's conversions (ECMAScript ToString, ToNumber, ToInt32,
    // ToBoolean); an empty value gives "", NaN, 0, false. Text is UTF-8, whole:
    // NUL characters stay and an unpaired surrogate becomes U+FFFD. A number
    // from a BigInt or a Symbol (also as what an object's valueOf gives)
    // throws ScriptError with the language's TypeError, and one whose valueOf
    // throws passes that on.
    std::string toString() const;
    double toNumber() const;
    std::int32_t toInt32() const;
    bool toBoolean() const;
    // Through JSON text (JSON.stringify); null when there is none.
    nlohmann::json toJSON() const;
    // The same, but none when the value holds what JSON would change: a date
    // or a number that is not finite.
    std::optional<nlohmann::json> toPlainJSON() const;
    // A date, or a number of milliseconds since 1970; none for undefined, null
    // and what gives no number.
    std::optional<Date> toDate() const;
    template <class T>
    T as() const;

    // Properties; undefined on values that are no objects.
    Value property(std::string_view name) const;
    Value at(unsigned index) const;
    bool hasProperty(std::string_view name) const;
    void setProperty(std::string_view name, const Value& value) const;
    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, Value>)
    void setProperty(std::string_view name, T&& value) const;
    void setAt(unsigned index, const Value& value) const;
    // The "length" property as an unsigned 32-bit number.
    std::uint32_t length() const;
    // Own enumerable property names.
    std::vector<std::string> propertyNames() const;

    // Calls with `this` undefined, invokes a method of this object, or calls
    // as a constructor. Exceptions come back in the result and are cleared.
    Result call(std::initializer_list<Value> arguments = {}) const;
    Result call(const std::vector<Value>& arguments) const;
    Result invoke(std::string_view method, const std::vector<Value>& arguments = {}) const;
    Result construct(const std::vector<Value>& arguments = {}) const;

private:
    explicit Value(detail::ObjectRef<JSCValue> ref) noexcept : ref_(std::move(ref)) {}
    detail::ObjectRef<JSCValue> ref_;
};

// What an evaluation or a call gave: its value, or the exception it threw
// (the value is then undefined). The context keeps no pending exception.
struct Result {
    Value value;
    std::optional<Exception> exception;
    bool ok() const { return !exception; }
};

// The arguments of a native call from script; a missing argument reads as an
// empty value (undefined).
class Arguments {
public:
    Arguments(GPtrArray* arguments, JSCContext* context) : arguments_(arguments), context_(context) {}
    std::size_t size() const { return arguments_ ? arguments_->len : 0; }
    Value operator[](std::size_t index) const;
    template <class T>
    T get(std::size_t index) const;
    // The context of the call.
    Context context() const;

private:
    GPtrArray* arguments_;
    JSCContext* context_;
};

// Thrown by native code to raise an exception in the calling script: a new
// error of the named constructor ("TypeError", "RangeError", "Error"), or a
// given value.
class ScriptError : public std::runtime_error {
public:
    ScriptError(std::string name, const std::string& message);
    explicit ScriptError(Value thrown);
    static ScriptError typeError(const std::string& message) { return ScriptError("TypeError", message); }

    const std::string& name() const { return name_; }
    const Value& thrown() const { return thrown_; }

private:
    std::string name_;
    Value thrown_;
};

}  // namespace quillon::script
