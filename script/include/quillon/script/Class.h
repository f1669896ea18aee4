#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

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
// object; one object has one wrapper per context. Every method and property
// checks the class of the object it is called on and throws a script
// TypeError for an object of another class.
namespace quillon::script {

// The script name of an operation: the selector with every colon removed and
// the letter after a colon upper-cased ("move:y:" -> "moveY",
// "SetProxyConfig::" -> "SetProxyConfig").
std::string scriptNameForSelector(std::string_view selector);

namespace detail {

struct ClassInfo;

struct MethodEntry {
    const ClassInfo* owner;
    std::string scriptName;
    std::function<Value(void* object, const Arguments& arguments)> invoke;
};

struct PropertyEntry {
    const ClassInfo* owner;
    std::string name;
    std::function<Value(void* object, const Context& context)> get;
    std::function<void(void* object, const Value& value)> set;  // empty: read-only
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

template <class T>
using Plain = std::remove_cvref_t<T>;

// Converts the script arguments to the parameter types and calls.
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
    template <class R, class... A>
    ClassBuilder& method(std::string_view selector, R (T::*function)(A...), std::string_view scriptName = {}) {
        return addMethod<R, A...>(selector, scriptName, [function](T* self, auto&&... a) -> decltype(auto) {
            return (self->*function)(std::forward<decltype(a)>(a)...);
        });
    }
    template <class R, class... A>
    ClassBuilder& method(std::string_view selector, R (T::*function)(A...) const, std::string_view scriptName = {}) {
        return addMethod<R, A...>(selector, scriptName, [function](T* self, auto&&... a) -> decltype(auto) {
            return (self->*function)(std::forward<decltype(a)>(a)...);
        });
    }

    // A property whose getter runs at every read; with a setter it can be
    // written, otherwise it is read-only.
    template <class G>
    ClassBuilder& property(std::string_view name, G (T::*getter)() const) {
        return addProperty<G>(name, [getter](T* self) { return (self->*getter)(); }, nullptr);
    }
    template <class G>
    ClassBuilder& property(std::string_view name, G (T::*getter)()) {
        return addProperty<G>(name, [getter](T* self) { return (self->*getter)(); }, nullptr);
    }
    template <class G, class S>
    ClassBuilder& property(std::string_view name, G (T::*getter)() const, void (T::*setter)(S)) {
        return addProperty<G>(name, [getter](T* self) { return (self->*getter)(); }, [setter](T* self, const Value& value) {
            (self->*setter)(value.template as<detail::Plain<S>>());
        });
    }
    template <class G, class S>
    ClassBuilder& property(std::string_view name, G (T::*getter)(), void (T::*setter)(S)) {
        return addProperty<G>(name, [getter](T* self) { return (self->*getter)(); }, [setter](T* self, const Value& value) {
            (self->*setter)(value.template as<detail::Plain<S>>());
        });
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
        auto entry = std::make_unique<detail::MethodEntry>();
        entry->owner = &info_;
        entry->scriptName = scriptName.empty() ? scriptNameForSelector(selector) : std::string(scriptName);
        entry->invoke = [call](void* object, const Arguments& arguments) {
            T* self = static_cast<T*>(object);
            return detail::callWithArguments<R, A...>(
                arguments, [&](auto&&... a) -> decltype(auto) { return call(self, std::forward<decltype(a)>(a)...); },
                std::index_sequence_for<A...>{});
        };
        info_.methods.push_back(std::move(entry));
        return *this;
    }

    template <class G, class Get, class Set>
    ClassBuilder& addProperty(std::string_view name, Get get, Set set) {
        auto entry = std::make_unique<detail::PropertyEntry>();
        entry->owner = &info_;
        entry->name = name;
        entry->get = [get](void* object, const Context& context) {
            return Value::from(context, get(static_cast<T*>(object)));
        };
        if constexpr (!std::is_same_v<Set, std::nullptr_t>)
            entry->set = [set](void* object, const Value& value) { set(static_cast<T*>(object), value); };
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

// The wrapper of an object in the context (the same one for as long as it
// lives there); null for no object.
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
