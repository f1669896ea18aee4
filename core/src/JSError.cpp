#include "quillon/core/JSError.h"

#include <cstdint>
#include <cstring>

#include <sys/mman.h>

namespace quillon {
namespace {

constexpr const char* kUnexpectedError = "Unexpected error!";

// A new Error object of the context with the message; undefined when the
// engine refuses.
JSCValue* newError(JSCContext* context, std::string_view message) {
    std::string text(message);
    JSCValue* constructor = jsc_context_get_value(context, "Error");
    JSCValue* error = nullptr;
    if (constructor && jsc_value_is_constructor(constructor))
        error = jsc_value_constructor_call(constructor, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
    if (constructor)
        g_object_unref(constructor);
    if (!error || jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        if (error)
            g_object_unref(error);
        error = jsc_value_new_undefined(context);
    }
    return error;
}

// A property of a value as the engine reads it; none for undefined and null
// receivers, which have no properties.
JSCValue* readProperty(JSCValue* value, const char* name) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value))
        return nullptr;
    // A throwing getter gives no value.
    PendingExceptionScope scope(jsc_value_get_context(value));
    JSCContext* context = jsc_value_get_context(value);
    if (jsc_value_is_object(value)) {
        JSCValue* property = jsc_value_object_get_property(value, name);
        if (property && jsc_context_get_exception(context)) {
            g_object_unref(property);
            return nullptr;
        }
        return property;
    }
    // A primitive reads its properties through its object form.
    JSCValue* objectConstructor = jsc_context_get_value(context, "Object");
    JSCValue* boxed = jsc_value_function_call(objectConstructor, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    g_object_unref(objectConstructor);
    JSCValue* property = nullptr;
    if (boxed && jsc_value_is_object(boxed))
        property = jsc_value_object_get_property(boxed, name);
    if (boxed)
        g_object_unref(boxed);
    if (property && jsc_context_get_exception(context)) {
        g_object_unref(property);
        return nullptr;
    }
    return property;
}

std::optional<std::string> propertyText(JSCValue* value, const char* name) {
    JSCValue* property = readProperty(value, name);
    if (!property)
        return std::nullopt;
    char* text = jsc_value_to_string(property);
    g_object_unref(property);
    if (!text)
        return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

// Fresh engine memory is faulted in page by page as the bytes arrive; for a
// large buffer, ask for huge pages on its aligned interior so that the copy
// pays a few faults instead of thousands. Only a hint: refusals change nothing.
void preferHugePages(void* data, std::size_t length) {
    constexpr std::uintptr_t kHugePage = 2u << 20;
    if (length < 2 * kHugePage)
        return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + length) & ~(kHugePage - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void throwCallback(gpointer exception) {
    jsc_context_throw_exception(jsc_context_get_current(), JSC_EXCEPTION(exception));
}

}  // namespace

JSError::JSError(JSCValue* value) : value_(value ? JSC_VALUE(g_object_ref(value)) : nullptr) {}

JSError JSError::fromValueRef(JSCValue* valueRef, JSCContext* context) {
    if (!valueRef)
        return unexpectedError(context);
    return JSError(valueRef);
}

JSError JSError::unexpectedError(JSCContext* context) {
    return withMessage(kUnexpectedError, context);
}

JSError JSError::withMessage(std::string_view message, JSCContext* context) {
    JSCValue* error = newError(context, message);
    JSError result(error);
    g_object_unref(error);
    return result;
}

JSError::JSError(const JSError& other) : JSError(other.value_) {}

JSError& JSError::operator=(const JSError& other) {
    if (this != &other)
        setValue(other.value_);
    return *this;
}

JSError::~JSError() {
    if (value_)
        g_object_unref(value_);
}

void JSError::setValue(JSCValue* value) {
    if (value)
        g_object_ref(value);
    if (value_)
        g_object_unref(value_);
    value_ = value;
}

std::optional<std::string> JSError::name() const { return propertyText(value_, "name"); }
std::optional<std::string> JSError::message() const { return propertyText(value_, "message"); }
std::optional<std::string> JSError::fileName() const { return propertyText(value_, "fileName"); }
std::optional<std::string> JSError::errorDescription() const { return message(); }

std::optional<std::int64_t> JSError::lineNumber() const {
    JSCValue* property = readProperty(value_, "lineNumber");
    if (!property)
        return std::nullopt;
    // ToInt32 and ToUint32 agree modulo 2^32.
    auto number = static_cast<std::uint32_t>(jsc_value_to_int32(property));
    g_object_unref(property);
    return static_cast<std::int64_t>(number);
}

const char* JSError::what() const noexcept {
    try {
        what_ = errorDescription().value_or(kUnexpectedError);
    } catch (...) {
        return kUnexpectedError;
    }
    return what_.c_str();
}

PendingExceptionScope::PendingExceptionScope(JSCContext* context)
    : context_(context), saved_(jsc_context_get_exception(context)) {
    if (saved_) {
        g_object_ref(saved_);
        jsc_context_clear_exception(context_);
    }
}

PendingExceptionScope::~PendingExceptionScope() {
    jsc_context_clear_exception(context_);
    if (saved_) {
        jsc_context_throw_exception(context_, saved_);
        g_object_unref(saved_);
    }
}

JSCValue* thrownValue(JSCContext* context, JSCException* exception) {
    if (!context || !exception)
        return nullptr;
    PendingExceptionScope scope(context);
    // The engine keeps the thrown value behind its record: throw the record
    // again from a native function and catch it in script.
    JSCValue* thrower = jsc_value_new_function(context, nullptr, G_CALLBACK(throwCallback),
                                               g_object_ref(exception), g_object_unref, G_TYPE_NONE, 0);
    JSCValue* catcher = jsc_context_evaluate(
        context, "(function (f) { try { f(); } catch (e) { return [e]; } return []; })", -1);
    JSCValue* caught = nullptr;
    if (catcher && jsc_value_is_function(catcher))
        caught = jsc_value_function_call(catcher, JSC_TYPE_VALUE, thrower, G_TYPE_NONE);
    JSCValue* value = nullptr;
    if (caught && jsc_value_is_array(caught)) {
        JSCValue* length = jsc_value_object_get_property(caught, "length");
        if (jsc_value_to_int32(length) == 1)
            value = jsc_value_object_get_property_at_index(caught, 0);
        g_object_unref(length);
    }
    for (JSCValue* v : {thrower, catcher, caught})
        if (v)
            g_object_unref(v);
    return value;
}

JSCValue* makeArrayBuffer(JSCContext* context, std::span<const std::uint8_t> bytes) {
    // The exception slot of this call starts empty; an exception that was
    // pending before is put back afterwards.
    PendingExceptionScope scope(context);

    // The engine refuses memory of ours in the page process, so the buffer is
    // the engine's own (a byte array's) and the bytes are copied into it once.
    JSCValue* buffer = nullptr;
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, bytes.size());
    if (array && jsc_value_is_typed_array(array) && !jsc_context_get_exception(context)) {
        gsize length = 0;
        void* data = jsc_value_typed_array_get_data(array, &length);
        if (length == bytes.size() && (length == 0 || data)) {
            if (length) {
                preferHugePages(data, length);
                std::memcpy(data, bytes.data(), length);
            }
            buffer = jsc_value_typed_array_get_buffer(array);
        }
    }
    if (array)
        g_object_unref(array);

    if (buffer && jsc_value_is_object(buffer) && !jsc_context_get_exception(context)) {
        return buffer;
    }
    if (buffer)
        g_object_unref(buffer);
    JSCException* failure = jsc_context_get_exception(context);
    if (failure)
        g_object_ref(failure);
    jsc_context_clear_exception(context);
    JSCValue* exceptionValue = thrownValue(context, failure);
    if (failure)
        g_object_unref(failure);
    JSError error = JSError::fromValueRef(exceptionValue, context);
    if (exceptionValue)
        g_object_unref(exceptionValue);
    throw error;
}

}  // namespace quillon
