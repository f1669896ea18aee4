#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <jsc/jsc.h>

#include "quillon/script/Class.h"
#include "quillon/script/ManagedValue.h"
#include "quillon/script/Value.h"

namespace quillon::script::detail {

struct Instance;

// What the layer keeps for one context: its registered classes, the live
// wrappers by object, the values that native objects keep. Shared with the
// wrappers so that it outlives the context object when they do.
struct ContextData {
    std::unordered_map<const ClassInfo*, JSCClass*> classes;
    std::map<std::pair<const ClassInfo*, void*>, Instance*> instances;
    std::unordered_set<ManagedValue*> kept;

    // Made on first use.
    static std::shared_ptr<ContextData> of(JSCContext* context);
    // None when the layer has not used the context yet.
    static std::shared_ptr<ContextData> find(JSCContext* context);
};

// The engine's instance pointer of every wrapper: the type tag and the object.
struct Instance {
    static constexpr std::uint64_t kMagic = 0x5175696c6c6f6e53;  // tags our instances
    // Where a GObject has its class: the engine asks whether a wrapped
    // instance is a GObject before it hands one over as an object, and reads
    // this as "no".
    void* noGObjectClass = nullptr;
    std::uint64_t magic = kMagic;
    const ClassInfo* info = nullptr;
    std::shared_ptr<void> owner;
    void* object = nullptr;
    std::shared_ptr<ContextData> data;
};

// The instance behind a wrapper of the class; none for any other value.
Instance* instanceOf(const Value& value, const ClassInfo& info);

// Throws, in the context of the native call in progress, a new error of the
// named constructor, or a value.
void throwError(JSCContext* context, const std::string& name, const std::string& message);
void throwValue(JSCContext* context, JSCValue* value);

// Runs a native body for a script call and turns its result into the
// engine's (a new reference; undefined for an empty value). A C++ exception
// becomes a script exception and the result null.
JSCValue* runNative(JSCContext* context, const std::function<Value()>& body);

// A result from an engine call: the value, or the pending exception (taken).
Result makeResult(JSCContext* context, JSCValue* value);

// Refuses a value of another machine than the context's.
void checkMachine(JSCContext* context, JSCValue* value);

}  // namespace quillon::script::detail
