/*
 * Holds an engine context as a reference-counted handle and runs scripts in it. Contexts from
 * create share one virtual machine per thread, which a thread_local releases when the thread ends.
 * Named values go through the context's global scope, and set stores an empty value as undefined
 * and refuses one of another machine. evaluate hands the engine's raw result to makeResult, which
 * moves any pending exception into the Result instead of leaving it set.
 */
#include "quillon/script/Context.h"

#include <utility>
#include <vector>

#include "Internal.h"
#include "Text.h"

namespace quillon::script {

// Cleared only when unique() reports no other holder, so a shared context keeps its exception for
// the others.
Context::~Context() {
    // The engine frees a context that still holds an exception badly.
    if (ref_.unique())
        jsc_context_clear_exception(get());
}

namespace {

// One machine per thread, let go when the thread ends; the engine frees it, and
// everything made in it, once its last context is gone too.
struct ThreadMachine {
    JSCVirtualMachine* machine = jsc_virtual_machine_new();
    ~ThreadMachine() {
        detail::releaseTextHelpers(machine);
        g_object_unref(machine);
    }
};

}  // namespace

JSCVirtualMachine* Context::threadMachine() {
    // Built on each thread's first call, so no two threads share a machine, and destroyed at
    // thread exit.
    thread_local ThreadMachine threadMachine;
    return threadMachine.machine;
}

Context Context::create() { return adopt(jsc_context_new_with_virtual_machine(threadMachine())); }

Context Context::adopt(JSCContext* context) noexcept { return Context(detail::ObjectRef<JSCContext>(context)); }

// retain takes a new reference to a pointer the caller does not own, while adopt takes over one
// the caller does.
Context Context::retain(JSCContext* context) { return Context(detail::ObjectRef<JSCContext>::retain(context)); }

Context Context::current() { return retain(jsc_context_get_current()); }

JSCVirtualMachine* Context::machine() const {
    return get() ? jsc_context_get_virtual_machine(get()) : nullptr;
}

Value Context::global() const { return Value::adopt(jsc_context_get_global_object(get())); }

Value Context::get(std::string_view name) const {
    const std::string key(name);
    return Value::adopt(jsc_context_get_value(get(), key.c_str()));
}

void Context::set(std::string_view name, const Value& value) const {
    const std::string key(name);
    Value stored = value ? value : Value::undefined(*this);
    detail::checkMachine(get(), stored.get());
    jsc_context_set_value(get(), key.c_str(), stored.get());
}

Result Context::evaluate(std::string_view code, std::string_view sourceURI, unsigned lineNumber) const {
    JSCValue* value;
    if (sourceURI.empty()) {
        // The length is passed, so the code need not end in a NUL.
        value = jsc_context_evaluate(get(), code.data(), static_cast<gssize>(code.size()));
    } else {
        const std::string uri(sourceURI);
        value = jsc_context_evaluate_with_source_uri(get(), code.data(), static_cast<gssize>(code.size()),
                                                     uri.c_str(), lineNumber);
    }
    return detail::makeResult(get(), value);
}

std::optional<Exception> Context::takeException() const {
    JSCException* exception = jsc_context_get_exception(get());
    if (!exception)
        return std::nullopt;
    Exception taken(get(), exception);
    jsc_context_clear_exception(get());
    return taken;
}

void Context::dropKeptValues() const {
    std::shared_ptr<detail::ContextData> data = detail::ContextData::find(get());
    if (!data)
        return;
    // Copied and cleared before any release, so nothing a release sets off can meet the set
    // mid-iteration.
    std::vector<ManagedValue*> kept(data->kept.begin(), data->kept.end());
    data->kept.clear();
    for (ManagedValue* value : kept) {
        // Released after the registry no longer lists it.
        Value dropped = std::move(value->value_);
        value->data_.reset();
    }
}

}  // namespace quillon::script
