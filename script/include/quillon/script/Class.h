#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <jsc/jsc.h>

#include "quillon/script/Context.h"
#include "quillon/script/Convert.h"
#include "quillon/script/Value.h"

// Native classes exported to scripts.
//
// A class describes what scripts may use of it in a static member
//
//     static void describe(script::ClassBuilder<Window>& c) {
//         c.name("Window");
//         c.method("open:", &Window::open);               // script name "open"
//         c.method("move:y:", &Window::move, "move");     // a chosen script name
//         c.property("x", &Window::x);                    // read-only
//         c.property("enabled", &Window::enabled, &Window::setEnabled);
//         c.classMethod("getKeyFromString:", &Window::keyFromString);
//     }
//
// and its objects become script values with script::wrap(context, shared_ptr)
// or Value::from(context, shared_ptr). Each wrapper owns a reference to its
// object; while scripts can still reach an object's wrapper, wrapping the
// object again in that context gives that same wrapper. Every method and
// property checks the class of the object it is called on and throws a
// script TypeError for an object of another class.
namespace quillon::script {

// The script name of an operation: the selector with every colon removed and
// the letter after a colon upper-cased ("move:y:" -> "moveY",
// "SetProxyConfig::" -> "SetProxyConfig").
std::string scriptNameForSelector(std::string_view selector);

namespace detail {

struct ClassInfo;

// One exported operation or property; the engine calls its callback with the
// entry as data. Booleans cross as plain C values, and so do numeric results;
// everything else, numeric arguments too, as the engine's value: its own
// conversion to a C number takes a BigInt where the language throws.
//
// An operation whose parameters are all numbers, texts and Booleans has a
// direct path as well: a script function in front of it hands arguments that
// already are plain numbers, and texts without NUL or surrogates, straight to
// a typed callback as C values, where the engine's conversion is exact; any
// other argument takes the path of engine values and the language's rules.
struct MethodEntry {
    virtual ~MethodEntry() = default;
    const ClassInfo* owner = nullptr;
    std::string scriptName;
    GCallback callback = nullptr;
    GType returnType = G_TYPE_NONE;
    // The callback takes all arguments as engine values (GPtrArray).
    bool variadic = false;
    std::vector<GType> parameterTypes;
    // The direct path, when there is one: its callback, its C types, and per
    // parameter what a plain argument is ('n' a number, 's' a text, 'b' any).
    GCallback directCallback = nullptr;
    std::vector<GType> directTypes;
    std::string directKinds;
};

// The engine hands a wrapped native object to a typed parameter or setter as
// its instance, never as a script value. Operations and setters that take
// script values therefore get them untyped: operations as all their
// arguments, setters through an accessor of the layer's own.
struct PropertyEntry {
    virtual ~PropertyEntry() = default;
    const ClassInfo* owner = nullptr;
    std::string name;
    GType type = G_TYPE_NONE;
    GCallback getter = nullptr;
    GCallback setter = nullptr;  // none: read-only
};

struct ClassMethodEntry {
    std::string scriptName;
    NativeFunction function;
};

struct ClassInfo {
    std::string name;
    std::vector<std::unique_ptr<MethodEntry>> methods;
    std::vector<std::unique_ptr<PropertyEntry>> properties;
    std::vector<std::unique_ptr<ClassMethodEntry>> classMethods;
};

// The wrapper of an object in a context (null for no object).
Value wrap(const Context& context, const ClassInfo& info, std::shared_ptr<void> owner, void* object);
// The object behind a wrapper of this class, or none.
void* unwrap(const Value& value, const ClassInfo& info, std::shared_ptr<void>* owner);

std::string defaultClassName(const std::type_info& type);

// For the callbacks: the object behind the engine's instance pointer when it
// is of the expected class; the TypeError otherwise; a C++ exception in flight
// as a script exception; a native result as the engine's value.
void* checkedObject(gpointer instance, const ClassInfo* expected);
void throwWrongClass(const ClassInfo* expected, const std::string& member);
void raiseCurrentException();
JSCValue* resultValue(Value&& value);

template <class T>
using Plain = std::remove_cvref_t<T>;

// The object a callback runs on; none, with the TypeError thrown, when the
// engine hands over an object of another class.
template <class T>
T* checkedSelf(gpointer instance, const ClassInfo* owner, const std::string& member) {
    T* self = static_cast<T*>(checkedObject(instance, owner));
    if (!self)
        throwWrongClass(owner, member);
    return self;
}

// How a parameter crosses from the engine.
template <class T, class = void>
struct Wire {
    using type = JSCValue*;
    static GType gtype() { return JSC_TYPE_VALUE; }
    static T from(JSCValue* value) { return Value::retain(value).template as<T>(); }
};
template <>
struct Wire<bool> {
    using type = gboolean;
    static GType gtype() { return G_TYPE_BOOLEAN; }
    static bool from(gboolean value) { return value != FALSE; }
};

// How a result crosses to the engine.
template <class R, class = void>
struct WireResult {
    using type = JSCValue*;
    static GType gtype() { return JSC_TYPE_VALUE; }
    template <class U>
    static type to(U&& result) {
        return resultValue(Value::from(Context::current(), std::forward<U>(result)));
    }
    static type failed() { return nullptr; }
};
template <>
struct WireResult<void> {
    using type = void;
    static GType gtype() { return G_TYPE_NONE; }
    static void failed() {}
};
template <>
struct WireResult<bool> {
    using type = gboolean;
    static GType gtype() { return G_TYPE_BOOLEAN; }
    static gboolean to(bool result) { return result; }
    static gboolean failed() { return FALSE; }
};
template <class R>
struct WireResult<R, std::enable_if_t<std::is_arithmetic_v<R> && !std::is_same_v<R, bool>>> {
    using type = double;
    static GType gtype() { return G_TYPE_DOUBLE; }
    static double to(R result) { return static_cast<double>(result); }
    static double failed() { return 0; }
};

// How a parameter crosses on the direct path: a plain number as a C double,
// a plain text as UTF-8, a Boolean as the engine's ToBoolean gives it.
template <class T, class = void>
struct DirectWire {
    using type = gpointer;
    static constexpr char kind = 0;  // no direct path
};
template <>
struct DirectWire<bool> {
    using type = gboolean;
    static constexpr char kind = 'b';
    static GType gtype() { return G_TYPE_BOOLEAN; }
    static bool from(gboolean value) { return value != FALSE; }
};
template <class T>
struct DirectWire<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
    using type = double;
    static constexpr char kind = 'n';
    static GType gtype() { return G_TYPE_DOUBLE; }
    static T from(double value) { return numberTo<T>(value); }
};
template <>
struct DirectWire<std::string> {
    using type = const char*;
    static constexpr char kind = 's';
    static GType gtype() { return G_TYPE_STRING; }
    static std::string from(const char* value) { return value ? std::string(value) : std::string(); }
};

// The argument at the index, or undefined.
Value argumentAt(GPtrArray* arguments, std::size_t index, JSCContext* context);

// An engine value as a typed call would have passed it.
template <class T>
typename Wire<T>::type wireOf(JSCValue* value) {
    if constexpr (std::is_same_v<typename Wire<T>::type, gboolean>)
        return jsc_value_to_boolean(value);
    else
        return value;
}

template <class T, class R, class... A>
struct TypedMethod final : MethodEntry {
    using Result = WireResult<Plain<R>>;
    std::function<R(T*, Plain<A>...)> function;

    TypedMethod() {
        callback = G_CALLBACK(&TypedMethod::call);
        returnType = Result::gtype();
        parameterTypes = {Wire<Plain<A>>::gtype()...};
        if constexpr ((std::is_same_v<typename Wire<Plain<A>>::type, JSCValue*> || ...)) {
            callback = G_CALLBACK(&TypedMethod::callUntyped);
            variadic = true;
            if constexpr (((DirectWire<Plain<A>>::kind != 0) && ...)) {
                directCallback = G_CALLBACK(&TypedMethod::callDirect);
                directTypes = {DirectWire<Plain<A>>::gtype()...};
                directKinds = {DirectWire<Plain<A>>::kind...};
            }
        }
    }

    static typename Result::type callDirect(gpointer instance, typename DirectWire<Plain<A>>::type... arguments,
                                            gpointer data) {
        if constexpr (((DirectWire<Plain<A>>::kind != 0) && ...)) {
            return run(instance, data, [&](TypedMethod* entry, T* self) {
                return entry->function(self, DirectWire<Plain<A>>::from(arguments)...);
            });
        } else {
            (void)instance;
            ((void)arguments, ...);
            (void)data;
            return Result::failed();
        }
    }

    static typename Result::type callUntyped(gpointer instance, GPtrArray* arguments, gpointer data) {
        return callWith(instance, arguments, data, std::index_sequence_for<A...>{});
    }

    template <std::size_t... I>
    static typename Result::type callWith(gpointer instance, GPtrArray* arguments, gpointer data,
                                          std::index_sequence<I...>) {
        JSCContext* context = jsc_context_get_current();
        // An argument left out is undefined, as in a typed call.
        const std::array<Value, sizeof...(A)> given = {argumentAt(arguments, I, context)...};
        return call(instance, wireOf<Plain<A>>(given[I].get())..., data);
    }

    static typename Result::type call(gpointer instance, typename Wire<Plain<A>>::type... arguments, gpointer data) {
        return run(instance, data, [&](TypedMethod* entry, T* self) {
            return entry->function(self, Wire<Plain<A>>::from(arguments)...);
        });
    }

    // Runs the operation on the object behind the instance, the arguments
    // converted by `invoke` (which may throw, as the language's conversions do).
    template <class Invoke>
    static typename Result::type run(gpointer instance, gpointer data, Invoke&& invoke) {
        auto* entry = static_cast<TypedMethod*>(data);
        T* self = checkedSelf<T>(instance, entry->owner, entry->scriptName);
        if (!self)
            return Result::failed();
        try {
            if constexpr (std::is_void_v<R>)
                invoke(entry, self);
            else
                return Result::to(invoke(entry, self));
        } catch (...) {
            raiseCurrentException();
            return Result::failed();
        }
    }
};

template <class T, class R>
struct VariadicMethod final : MethodEntry {
    using Result = WireResult<Plain<R>>;
    std::function<R(T*, const Arguments&)> function;

    VariadicMethod() {
        callback = G_CALLBACK(&VariadicMethod::call);
        returnType = Result::gtype();
        variadic = true;
    }

    static typename Result::type call(gpointer instance, GPtrArray* arguments, gpointer data) {
        auto* entry = static_cast<VariadicMethod*>(data);
        T* self = checkedSelf<T>(instance, entry->owner, entry->scriptName);
        if (!self)
            return Result::failed();
        try {
            Arguments all(arguments, jsc_context_get_current());
            if constexpr (std::is_void_v<R>)
                entry->function(self, all);
            else
                return Result::to(entry->function(self, all));
        } catch (...) {
            raiseCurrentException();
            return Result::failed();
        }
    }
};

template <class T, class G, class S>
struct TypedProperty final : PropertyEntry {
    using WireValue = typename Wire<Plain<G>>::type;
    // The getter gives what the setter takes: a number as the engine's value.
    using Result = std::conditional_t<std::is_same_v<typename WireResult<Plain<G>>::type, WireValue>,
                                      WireResult<Plain<G>>, WireResult<Value>>;
    static_assert(std::is_same_v<WireValue, typename Wire<Plain<S>>::type>,
                  "a property's setter takes what its getter gives");
    std::function<G(T*)> get;
    std::function<void(T*, Plain<S>)> set;

    explicit TypedProperty(bool writable) {
        type = Wire<Plain<G>>::gtype();
        getter = G_CALLBACK(&TypedProperty::read);
        if (writable)
            setter = G_CALLBACK(&TypedProperty::write);
    }

    static typename Result::type read(gpointer instance, gpointer data) {
        auto* entry = static_cast<TypedProperty*>(data);
        T* self = checkedSelf<T>(instance, entry->owner, entry->name);
        if (!self)
            return Result::failed();
        try {
            return Result::to(entry->get(self));
        } catch (...) {
            raiseCurrentException();
            return Result::failed();
        }
    }

    static void write(gpointer instance, WireValue value, gpointer data) {
        auto* entry = static_cast<TypedProperty*>(data);
        T* self = checkedSelf<T>(instance, entry->owner, entry->name);
        if (!self)
            return;
        try {
            entry->set(self, Wire<Plain<S>>::from(value));
        } catch (...) {
            raiseCurrentException();
        }
    }
};

// Calls a class operation with converted arguments.
template <class R, class... A, class Call, std::size_t... I>
Value callWithArguments(const Arguments& arguments, Call&& call, std::index_sequence<I...>) {
    if constexpr (sizeof...(A) == 1 && (std::is_same_v<Plain<A>, Arguments> && ...)) {
        if constexpr (std::is_void_v<R>) {
            call(arguments);
            return Value();
        } else {
            return Value::from(arguments.context(), call(arguments));
        }
    } else if constexpr (std::is_void_v<R>) {
        call(arguments.template get<Plain<A>>(I)...);
        return Value();
    } else {
        return Value::from(arguments.context(), call(arguments.template get<Plain<A>>(I)...));
    }
}

}  // namespace detail

template <class T>
class ClassBuilder {
public:
    explicit ClassBuilder(detail::ClassInfo& info) : info_(info) {}

    // The class's script name (its native name without namespaces otherwise).
    ClassBuilder& name(std::string_view name) {
        info_.name = name;
        return *this;
    }

    // An operation under the name derived from its selector, or under a chosen
    // script name. Parameters and result are converted by their types (see
    // Convert.h); a single `const Arguments&` parameter receives all arguments.
    // Members of a base class of T serve as well.
    template <class C, class R, class... A>
        requires std::is_base_of_v<C, T>
    ClassBuilder& method(std::string_view selector, R (C::*function)(A...), std::string_view scriptName = {}) {
        return addMethod<R, A...>(selector, scriptName, [function](T* self, auto&&... a) -> R {
            return (self->*function)(std::forward<decltype(a)>(a)...);
        });
    }
    template <class C, class R, class... A>
        requires std::is_base_of_v<C, T>
    ClassBuilder& method(std::string_view selector, R (C::*function)(A...) const, std::string_view scriptName = {}) {
        return addMethod<R, A...>(selector, scriptName, [function](T* self, auto&&... a) -> R {
            return (self->*function)(std::forward<decltype(a)>(a)...);
        });
    }

    // A property whose getter runs at every read; with a setter it can be
    // written, otherwise it is read-only.
    template <class C, class G>
        requires std::is_base_of_v<C, T>
    ClassBuilder& property(std::string_view name, G (C::*getter)() const) {
        return addProperty<G, G>(name, [getter](T* self) -> G { return (self->*getter)(); }, nullptr);
    }
    template <class C, class G>
        requires std::is_base_of_v<C, T>
    ClassBuilder& property(std::string_view name, G (C::*getter)()) {
        return addProperty<G, G>(name, [getter](T* self) -> G { return (self->*getter)(); }, nullptr);
    }
    template <class C, class G, class D, class S>
        requires std::is_base_of_v<C, T> && std::is_base_of_v<D, T>
    ClassBuilder& property(std::string_view name, G (C::*getter)() const, void (D::*setter)(S)) {
        return addProperty<G, S>(name, [getter](T* self) -> G { return (self->*getter)(); },
                                 [setter](T* self, detail::Plain<S> value) { (self->*setter)(std::move(value)); });
    }
    template <class C, class G, class D, class S>
        requires std::is_base_of_v<C, T> && std::is_base_of_v<D, T>
    ClassBuilder& property(std::string_view name, G (C::*getter)(), void (D::*setter)(S)) {
        return addProperty<G, S>(name, [getter](T* self) -> G { return (self->*getter)(); },
                                 [setter](T* self, detail::Plain<S> value) { (self->*setter)(std::move(value)); });
    }

    // A class operation: a function of the class's constructor object
    // (`object.constructor.name(...)`).
    template <class R, class... A>
    ClassBuilder& classMethod(std::string_view selector, R (*function)(A...), std::string_view scriptName = {}) {
        auto entry = std::make_unique<detail::ClassMethodEntry>();
        entry->scriptName = scriptName.empty() ? scriptNameForSelector(selector) : std::string(scriptName);
        entry->function = [function](const Arguments& arguments) {
            return detail::callWithArguments<R, A...>(arguments, function, std::index_sequence_for<A...>{});
        };
        info_.classMethods.push_back(std::move(entry));
        return *this;
    }

private:
    template <class R, class... A, class Call>
    ClassBuilder& addMethod(std::string_view selector, std::string_view scriptName, Call call) {
        std::unique_ptr<detail::MethodEntry> entry;
        if constexpr (sizeof...(A) == 1 && (std::is_same_v<detail::Plain<A>, Arguments> && ...)) {
            auto variadic = std::make_unique<detail::VariadicMethod<T, R>>();
            variadic->function = [call](T* self, const Arguments& arguments) -> R { return call(self, arguments); };
            entry = std::move(variadic);
        } else {
            auto typed = std::make_unique<detail::TypedMethod<T, R, A...>>();
            typed->function = [call](T* self, detail::Plain<A>... arguments) -> R {
                return call(self, std::move(arguments)...);
            };
            entry = std::move(typed);
        }
        entry->owner = &info_;
        entry->scriptName = scriptName.empty() ? scriptNameForSelector(selector) : std::string(scriptName);
        info_.methods.push_back(std::move(entry));
        return *this;
    }

    template <class G, class S, class Get, class Set>
    ClassBuilder& addProperty(std::string_view name, Get get, Set set) {
        constexpr bool writable = !std::is_same_v<Set, std::nullptr_t>;
        auto entry = std::make_unique<detail::TypedProperty<T, G, S>>(writable);
        entry->owner = &info_;
        entry->name = name;
        entry->get = std::move(get);
        if constexpr (writable)
            entry->set = std::move(set);
        info_.properties.push_back(std::move(entry));
        return *this;
    }

    detail::ClassInfo& info_;
};

template <class T>
concept Exportable = requires(ClassBuilder<T>& builder) { T::describe(builder); };

// The description of an exported class, made once.
template <Exportable T>
const detail::ClassInfo& classInfo() {
    // Kept for the life of the process: wrappers may outlive static destruction.
    static const detail::ClassInfo* info = [] {
        auto* made = new detail::ClassInfo;
        made->name = detail::defaultClassName(typeid(T));
        ClassBuilder<T> builder(*made);
        T::describe(builder);
        return made;
    }();
    return *info;
}

// The wrapper of an object in the context (the same one for as long as
// scripts can reach it); null for no object.
template <Exportable T>
Value wrap(const Context& context, const std::shared_ptr<T>& object) {
    return detail::wrap(context, classInfo<T>(), object, object.get());
}

// The object behind a wrapper of class T; none for anything else.
template <Exportable T>
std::shared_ptr<T> unwrap(const Value& value) {
    std::shared_ptr<void> owner;
    void* object = detail::unwrap(value, classInfo<T>(), &owner);
    if (!object)
        return nullptr;
    return std::shared_ptr<T>(owner, static_cast<T*>(object));
}

template <Exportable T>
struct Convert<std::shared_ptr<T>> {
    static std::shared_ptr<T> from(const Value& value) { return unwrap<T>(value); }
    static Value to(const Context& context, const std::shared_ptr<T>& object) { return wrap(context, object); }
};

// A script constructor function: `new` on it runs the block with the call's
// arguments, and the object that the block returns is the result of the `new`
// expression. Made by evaluating
// "(function () { return this.__construct.apply(this, arguments); });" and
// giving its prototype the block as "__construct".
Value makeConstructor(NativeFunction block, const Context& context);

// makeConstructor in the current context with a block that makes a new plain
// object of class T; empty outside a native call.
template <Exportable T>
    requires std::is_default_constructible_v<T>
Value constructor() {
    Context context = Context::current();
    if (!context)
        return Value();
    return makeConstructor([](const Arguments& arguments) { return wrap(arguments.context(), std::make_shared<T>()); },
                           context);
}

}  // namespace quillon::script
