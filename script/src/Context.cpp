#include "quillon/script/Context.h"

#include <utility>
#include <vector>

#include "Internal.h"

namespace quillon::script {

Context::Context(const Context& other)
    : context_(other.context_ ? JSC_CONTEXT(g_object_ref(other.context_)) : nullptr) {}

Context::Context(Context&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Context& Context::operator=(const Context& other) {
    if (this != &other) {
        Context copy(other);
        std::swap(context_, copy.context_);
    }
    return *this;
}

Context& Context::operator=(Context&& other) noexcept {
    if (this != &other) {
        Context old(std::move(*this));
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

Context::~Context() {
    if (!context_)
        return;
    // The engine frees a context that still holds an exception badly.
    if (G_OBJECT(context_)->ref_count == 1)
        jsc_context_clear_exception(context_);
    g_object_unref(context_);
}

namespace {

// One machine per thread, let go when the thread ends; the engine frees it, and
// everything made in it, once its last context is gone too.
struct ThreadMachine {
    JSCVirtualMachine* machine = jsc_virtual_machine_new();
    ~ThreadMachine() { g_object_unref(machine); }
};

}  // namespace

JSCVirtualMachine* Context::threadMachine() {
    thread_local ThreadMachine threadMachine;
    return threadMachine.machine;
}

Context Context::create() { return Context(jsc_context_new_with_virtual_machine(threadMachine())); }

Context Context::adopt(JSCContext* context) noexcept { return Context(context); }

Context Context::retain(JSCContext* context) {
    return Context(context ? JSC_CONTEXT(g_object_ref(context)) : nullptr);
}

Context Context::current() { return retain(jsc_context_get_current()); }

JSCVirtualMachine* Context::machine() const {
    return context_ ? jsc_context_get_virtual_machine(context_) : nullptr;
}

Value Context::global() const { return Value::adopt(jsc_context_get_global_object(context_)); }

Value Context::get(std::string_view name) const {
    const std::string key(name);
    return Value::adopt(jsc_context_get_value(context_, key.c_str()));
}

void Context::set(std::string_view name, const Value& value) const {
    const std::string key(name);
    Value stored = value ? value : Value::undefined(*this);
    detail::checkMachine(context_, stored.get());
    jsc_context_set_value(context_, key.c_str(), stored.get());
}

Result Context::evaluate(std::string_view code, std::string_view sourceURI, unsigned lineNumber) const {
    JSCValue* value;
    if (sourceURI.empty()) {
        value = jsc_context_evaluate(context_, code.data(), static_cast<gssize>(code.size()));
    } else {
        const std::string uri(sourceURI);
        value = jsc_context_evaluate_with_source_uri(context_, code.data(), static_cast<gssize>(code.size()),
                                                     uri.c_str(), lineNumber);
    }
    return detail::makeResult(context_, value);
}

std::optional<Exception> Context::takeException() const {
    JSCException* exception = jsc_context_get_exception(context_);
    if (!exception)
        return std::nullopt;
    Exception taken(context_, exception);
    jsc_context_clear_exception(context_);
    return taken;
}

void Context::dropKeptValues() const {
    std::shared_ptr<detail::ContextData> data = detail::ContextData::find(context_);
    if (!data)
        return;
    std::vector<ManagedValue*> kept(data->kept.begin(), data->kept.end());
    data->kept.clear();
    for (ManagedValue* value : kept) {
        // Released after the registry no longer lists it.
        Value dropped = std::move(value->value_);
        value->data_.reset();
    }
}

}  // namespace quillon::script
