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
#include "quillon/script/ObjectRef.h"
#include "quillon/script/Value.h"

namespace quillon::script::detail {

struct Instance;

// The wrapper that scripts may still reach for an object: its instance and a
// weak reference to the script object, which reads as none once the engine
// has found the object unreachable (its instance may outlive that a while).
struct LiveWrapper {
    Instance* instance = nullptr;
    ObjectRef<JSCWeakValue> weak;
};

// What the layer keeps for one context: its registered classes, the latest
// wrapper of each object, the values that native objects keep. Shared with
// the wrappers so that it outlives the context object when they do.
struct ContextData {
    std::unordered_map<const ClassInfo*, JSCClass*> classes;
    std::map<std::pair<const ClassInfo*, void*>, LiveWrapper> wrappers;
    std::unordered_set<ManagedValue*> kept;

    // Made on first use.
    static std::shared_ptr<ContextData> of(JSCContext* context);
    // None when the layer has not used the context yet.
    static std::shared_ptr<ContextData> find(JSCContext* context);
};

// The engine's instance pointer of one wrapper: the type tag and the object.
// Each wrapper has an instance of its own, with its own reference to the
// object, and the engine destroys it some time after the wrapper died; a
// wrapper made for the object meanwhile is a new one.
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
