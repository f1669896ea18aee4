#include "quillon/script/Class.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "Internal.h"
#include "quillon/core/JSError.h"

namespace quillon::script {
namespace detail {
namespace {

constexpr const char* kDataKey = "quillon-script-context-data";

void deleteData(gpointer data) { delete static_cast<std::shared_ptr<ContextData>*>(data); }

void destroyInstance(gpointer pointer) {
    auto* instance = static_cast<Instance*>(pointer);
    instance->magic = 0;
    // A newer wrapper of the object may have taken the entry already.
    auto& wrappers = instance->data->wrappers;
    if (auto it = wrappers.find({instance->info, instance->object}); it != wrappers.end() && it->second.instance == instance)
        wrappers.erase(it);
    // The object may go with this reference; take it out first so that what it
    // releases never meets a half-destroyed instance.
    std::shared_ptr<void> owner = std::move(instance->owner);
    delete instance;
}

// The weak reference to the latest wrapper of an object, if there is one.
ObjectRef<JSCWeakValue> latestWrapper(const ContextData& data, const std::pair<const ClassInfo*, void*>& key) {
    auto it = data.wrappers.find(key);
    return it == data.wrappers.end() ? ObjectRef<JSCWeakValue>() : it->second.weak;
}

JSCValue* classMethodThunk(GPtrArray* arguments, gpointer data) {
    auto* entry = static_cast<ClassMethodEntry*>(data);
    JSCContext* context = jsc_context_get_current();
    return runNative(context, [&] { return entry->function(Arguments(arguments, context)); });
}

// The accessor that sets a property taking a script value: `this` and the
// value as engine values (see PropertyEntry).
constexpr const char* kUntypedSetter =
    "(function (prototype, name, set) {"
    " var d = Object.getOwnPropertyDescriptor(prototype, name);"
    " Object.defineProperty(prototype, name, {get: d.get, set: function (value) { set(this, value); },"
    " enumerable: d.enumerable, configurable: true}); })";

void untypedSetterThunk(GPtrArray* arguments, gpointer data) {
    auto* entry = static_cast<PropertyEntry*>(data);
    JSCContext* context = jsc_context_get_current();
    const Value self = argumentAt(arguments, 0, context);
    const Value value = argumentAt(arguments, 1, context);
    // Another object than an instance of the class gets the setter's TypeError.
    Instance* instance = instanceOf(self, *entry->owner);
    reinterpret_cast<void (*)(gpointer, JSCValue*, gpointer)>(entry->setter)(instance, value.get(), entry);
}

bool hasUntypedSetter(const PropertyEntry& property) { return property.setter && property.type == JSC_TYPE_VALUE; }

void installUntypedSetters(JSCContext* context, JSCValue* constructor, const ClassInfo& info) {
    JSCValue* prototype = jsc_value_object_get_property(constructor, "prototype");
    JSCValue* install = jsc_context_evaluate(context, kUntypedSetter, -1);
    for (const auto& property : info.properties) {
        if (!hasUntypedSetter(*property))
            continue;
        JSCValue* name = jsc_value_new_string(context, property->name.c_str());
        JSCValue* set = jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(untypedSetterThunk), property.get(),
                                                        nullptr, G_TYPE_NONE);
        JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, prototype, JSC_TYPE_VALUE, name, JSC_TYPE_VALUE,
                                                 set, G_TYPE_NONE);
        if (done)
            g_object_unref(done);
        g_object_unref(set);
        g_object_unref(name);
    }
    g_object_unref(install);
    g_object_unref(prototype);
}

// The hidden name under which an operation's direct path waits for the
// script function that puts it in front (see MethodEntry).
std::string directName(const MethodEntry& method) { return "\x01" "direct " + method.scriptName; }

// Puts a script function in front of an operation with a direct path: plain
// numbers and texts go to the typed callback as C values, any other argument
// to the operation itself, which converts it by the language's rules. Made
// in the page's context (for the classes of its set-up before the page's
// scripts run); it calls through Function.prototype.call, which the engine
// turns into a direct call, so a page that replaces that breaks its own calls.
void installDirectPath(JSCContext* context, JSCValue* prototype, const MethodEntry& method) {
    std::string parameters, check;
    for (std::size_t i = 0; i < method.directKinds.size(); ++i) {
        const std::string a = "a" + std::to_string(i);
        parameters += (i ? ", " : "") + a;
        if (method.directKinds[i] == 'n') check += " && typeof " + a + " === 'number'";
        if (method.directKinds[i] == 's') check += " && typeof " + a + " === 'string' && !call(test, special, " + a + ")";
    }
    const std::string source =
        "(function (prototype, name, directName) { 'use strict';"
        " var call = Function.prototype.call.bind(Function.prototype.call);"
        " var test = RegExp.prototype.test, special = /[\\0\\uD800-\\uDFFF]/;"
        " var slow = prototype[name], direct = prototype[directName];"
        " delete prototype[directName];"
        " var d = Object.getOwnPropertyDescriptor(prototype, name);"
        // A method, as the operation is: named after it, and no constructor.
        " d.value = ({ [name](" + parameters + ") { return (true" + check + ")"
        " ? direct.call(this" + (parameters.empty() ? "" : ", ") + parameters + ")"
        " : slow.call(this" + (parameters.empty() ? "" : ", ") + parameters + "); } })[name];"
        " Object.defineProperty(prototype, name, d); })";
    JSCValue* install = jsc_context_evaluate(context, source.c_str(), -1);
    JSCValue* name = jsc_value_new_string(context, method.scriptName.c_str());
    JSCValue* hidden = jsc_value_new_string(context, directName(method).c_str());
    makeResult(context, jsc_value_function_call(install, JSC_TYPE_VALUE, prototype, JSC_TYPE_VALUE, name,
                                                JSC_TYPE_VALUE, hidden, G_TYPE_NONE));
    g_object_unref(hidden);
    g_object_unref(name);
    g_object_unref(install);
}

bool hasUntypedSetters(const ClassInfo& info) {
    return std::any_of(info.properties.begin(), info.properties.end(),
                       [](const auto& property) { return hasUntypedSetter(*property); });
}

gpointer noConstructorThunk(GPtrArray*, gpointer data) {
    auto* info = static_cast<ClassInfo*>(data);
    throwError(jsc_context_get_current(), "TypeError", info->name + " is not a constructor");
    return nullptr;
}

// The engine holds a class's prototype, and its constructor, only as long as
// something else does, such as a live wrapper; a wrapper made once every
// earlier one has gone would have none of its methods. The context's global
// object keeps both, hidden under a symbol of its own, for as long as the
// context lives.
void keepWithGlobal(JSCContext* context, JSCValue* constructor) {
    static constexpr const char* kKeep =
        "(function (c) { Object.defineProperty(globalThis, Symbol(), {value: Object.freeze([c, c.prototype]),"
        " configurable: true}); })";
    JSCValue* keep = jsc_context_evaluate(context, kKeep, -1);
    // A global that takes no new property keeps nothing (the wrappers alone
    // do), and its exception is dropped here.
    makeResult(context, jsc_value_function_call(keep, JSC_TYPE_VALUE, constructor, G_TYPE_NONE));
    g_object_unref(keep);
}

JSCClass* registeredClass(JSCContext* context, ContextData& data, const ClassInfo& info) {
    if (auto found = data.classes.find(&info); found != data.classes.end())
        return found->second;
    JSCClass* jscClass = jsc_context_register_class(context, info.name.c_str(), nullptr, nullptr, destroyInstance);
    // First, before anything else is made: the constructor, which is the
    // prototype's "constructor" and holds the class operations.
    JSCValue* constructor = jsc_class_add_constructor_variadic(
        jscClass, nullptr, G_CALLBACK(noConstructorThunk), const_cast<ClassInfo*>(&info), nullptr, G_TYPE_POINTER);
    keepWithGlobal(context, constructor);
    for (const auto& method : info.methods) {
        if (method->variadic) {
            jsc_class_add_method_variadic(jscClass, method->scriptName.c_str(), method->callback, method.get(), nullptr,
                                          method->returnType);
        } else {
            jsc_class_add_methodv(jscClass, method->scriptName.c_str(), method->callback, method.get(), nullptr,
                                  method->returnType, static_cast<guint>(method->parameterTypes.size()),
                                  method->parameterTypes.data());
        }
    }
    for (const auto& property : info.properties) {
        jsc_class_add_property(jscClass, property->name.c_str(), property->type, property->getter, property->setter,
                               property.get(), nullptr);
    }
    // The setters that take script values go on the prototype.
    if (hasUntypedSetters(info))
        installUntypedSetters(context, constructor, info);
    if (std::any_of(info.methods.begin(), info.methods.end(), [](const auto& m) { return m->directCallback; })) {
        JSCValue* prototype = jsc_value_object_get_property(constructor, "prototype");
        for (const auto& method : info.methods) {
            if (!method->directCallback)
                continue;
            jsc_class_add_methodv(jscClass, directName(*method).c_str(), method->directCallback, method.get(), nullptr,
                                  method->returnType, static_cast<guint>(method->directTypes.size()),
                                  const_cast<GType*>(method->directTypes.data()));
            installDirectPath(context, prototype, *method);
        }
        g_object_unref(prototype);
    }
    for (const auto& classMethod : info.classMethods) {
        JSCValue* function = jsc_value_new_function_variadic(context, classMethod->scriptName.c_str(),
                                                             G_CALLBACK(classMethodThunk), classMethod.get(), nullptr,
                                                             JSC_TYPE_VALUE);
        jsc_value_object_set_property(constructor, classMethod->scriptName.c_str(), function);
        g_object_unref(function);
    }
    g_object_unref(constructor);
    data.classes.emplace(&info, jscClass);
    return jscClass;
}

}  // namespace

std::shared_ptr<ContextData> ContextData::find(JSCContext* context) {
    if (!context)
        return nullptr;
    auto* data = static_cast<std::shared_ptr<ContextData>*>(g_object_get_data(G_OBJECT(context), kDataKey));
    return data ? *data : nullptr;
}

std::shared_ptr<ContextData> ContextData::of(JSCContext* context) {
    if (auto found = find(context))
        return found;
    auto* data = new std::shared_ptr<ContextData>(std::make_shared<ContextData>());
    g_object_set_data_full(G_OBJECT(context), kDataKey, data, deleteData);
    return *data;
}

void* checkedObject(gpointer pointer, const ClassInfo* expected) {
    auto* instance = static_cast<Instance*>(pointer);
    if (!instance || instance->magic != Instance::kMagic || instance->info != expected)
        return nullptr;
    return instance->object;
}

void throwWrongClass(const ClassInfo* expected, const std::string& member) {
    throwError(jsc_context_get_current(), "TypeError",
               member + " called on an object that is not a " + expected->name);
}

void raiseCurrentException() {
    JSCContext* context = jsc_context_get_current();
    try {
        throw;
    } catch (const ScriptError& error) {
        if (error.thrown())
            throwValue(context, error.thrown().get());
        else
            throwError(context, error.name(), error.what());
    } catch (const JSError& error) {
        if (error.value())
            throwValue(context, error.value());
        else
            throwError(context, "Error", error.what());
    } catch (const std::length_error& error) {
        // Too much for where it was going, as a string too long for the engine.
        throwError(context, "RangeError", error.what());
    } catch (const std::exception& error) {
        throwError(context, "Error", error.what());
    } catch (...) {
        throwError(context, "Error", "native call failed");
    }
}

JSCValue* resultValue(Value&& value) {
    JSCContext* context = jsc_context_get_current();
    if (!value)
        return jsc_value_new_undefined(context);
    checkMachine(context, value.get());
    return value.release();
}

void throwError(JSCContext* context, const std::string& name, const std::string& message) {
    // A real error of the named constructor, so that `instanceof` holds.
    static constexpr const char* kThrower =
        "(function (n, m) { var C = globalThis[n]; var e = typeof C === 'function' ? new C(m) : new Error(m);"
        " if (!(e instanceof Error)) e = new Error(m); if (e.name !== n) e.name = n; throw e; })";
    JSCValue* thrower = jsc_context_evaluate(context, kThrower, -1);
    JSCValue* result =
        jsc_value_function_call(thrower, G_TYPE_STRING, name.c_str(), G_TYPE_STRING, message.c_str(), G_TYPE_NONE);
    if (result)
        g_object_unref(result);
    g_object_unref(thrower);
}

void throwValue(JSCContext* context, JSCValue* value) {
    JSCValue* thrower = jsc_context_evaluate(context, "(function (e) { throw e; })", -1);
    JSCValue* result = jsc_value_function_call(thrower, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (result)
        g_object_unref(result);
    g_object_unref(thrower);
}

JSCValue* runNative(JSCContext* context, const std::function<Value()>& body) {
    try {
        Value result = body();
        if (!result)
            return jsc_value_new_undefined(context);
        checkMachine(context, result.get());
        return result.release();
    } catch (...) {
        raiseCurrentException();
    }
    return nullptr;
}

Result makeResult(JSCContext* context, JSCValue* value) {
    Result result;
    if (JSCException* exception = jsc_context_get_exception(context)) {
        result.exception.emplace(context, exception);
        jsc_context_clear_exception(context);
        if (value)
            g_object_unref(value);
        result.value = Value::adopt(jsc_value_new_undefined(context));
        return result;
    }
    result.value = value ? Value::adopt(value) : Value::adopt(jsc_value_new_undefined(context));
    return result;
}

void checkMachine(JSCContext* context, JSCValue* value) {
    if (value && jsc_context_get_virtual_machine(jsc_value_get_context(value)) != jsc_context_get_virtual_machine(context))
        throw std::invalid_argument("a script value of another virtual machine");
}

Value wrap(const Context& context, const ClassInfo& info, std::shared_ptr<void> owner, void* object) {
    if (!object)
        return Value::null(context);
    std::shared_ptr<ContextData> data = ContextData::of(context.get());
    JSCClass* jscClass = registeredClass(context.get(), *data, info);
    // Any call into the engine may destroy instances of dead wrappers, which
    // takes them out of the map: no entry is held across one.
    const std::pair<const ClassInfo*, void*> key{&info, object};
    if (ObjectRef<JSCWeakValue> weak = latestWrapper(*data, key); weak.get()) {
        if (JSCValue* live = jsc_weak_value_get_value(weak.get()))
            return Value::adopt(live);
    }
    // None yet, or the last one died: a new wrapper with an instance of its
    // own, never the dying one's, which the engine destroys when it likes.
    auto* instance = new Instance;
    instance->info = &info;
    instance->owner = std::move(owner);
    instance->object = object;
    instance->data = data;
    Value wrapper = Value::adopt(jsc_value_new_object(context.get(), instance, jscClass));
    LiveWrapper latest{instance, ObjectRef<JSCWeakValue>(jsc_weak_value_new(wrapper.get()))};
    data->wrappers[key] = std::move(latest);
    return wrapper;
}

Value argumentAt(GPtrArray* arguments, std::size_t index, JSCContext* context) {
    if (!arguments || index >= arguments->len)
        return Value::adopt(jsc_value_new_undefined(context));
    return Value::retain(static_cast<JSCValue*>(g_ptr_array_index(arguments, index)));
}

void* unwrap(const Value& value, const ClassInfo& info, std::shared_ptr<void>* owner) {
    Instance* instance = instanceOf(value, info);
    if (!instance)
        return nullptr;
    *owner = instance->owner;
    return instance->object;
}

Instance* instanceOf(const Value& value, const ClassInfo& info) {
    if (!value.isObject())
        return nullptr;
    std::shared_ptr<ContextData> data = ContextData::find(jsc_value_get_context(value.get()));
    if (!data)
        return nullptr;
    std::vector<std::pair<Instance*, ObjectRef<JSCWeakValue>>> candidates;
    for (auto it = data->wrappers.lower_bound({&info, nullptr}); it != data->wrappers.end() && it->first.first == &info;
         ++it)
        candidates.emplace_back(it->second.instance, it->second.weak);
    // The engine gives one script value per object and context, so a live
    // wrapper is this value exactly when it is the same; the value keeps that
    // wrapper, and so its instance, alive.
    for (const auto& [instance, weak] : candidates) {
        JSCValue* wrapper = jsc_weak_value_get_value(weak.get());
        const bool same = wrapper == value.get();
        if (wrapper)
            g_object_unref(wrapper);
        if (same)
            return instance;
    }
    return nullptr;
}

std::string defaultClassName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    if (auto colon = name.rfind("::"); colon != std::string::npos)
        name.erase(0, colon + 2);
    return name;
}

}  // namespace detail

std::string scriptNameForSelector(std::string_view selector) {
    std::string name;
    name.reserve(selector.size());
    bool upperNext = false;
    for (char c : selector) {
        if (c == ':') {
            upperNext = true;
            continue;
        }
        name.push_back(upperNext ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upperNext = false;
    }
    return name;
}

Value makeConstructor(NativeFunction block, const Context& context) {
    Result function = context.evaluate("(function () { return this.__construct.apply(this, arguments); });");
    if (!function.ok())
        return Value();
    Value prototype = function.value.property("prototype");
    prototype.setProperty("__construct", Value::function(context, "__construct", std::move(block)));
    return function.value;
}

}  // namespace quillon::script
