#include "quillon/script/Exception.h"

#include <utility>

#include "quillon/core/JSError.h"
#include "quillon/script/Value.h"

namespace quillon::script {
namespace {

std::optional<std::string> text(const char* value) {
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace

Exception::Exception(JSCContext* context, JSCException* exception)
    : context_(context ? JSC_CONTEXT(g_object_ref(context)) : nullptr),
      exception_(exception ? JSC_EXCEPTION(g_object_ref(exception)) : nullptr) {}

Exception::Exception(const Exception& other) : Exception(other.context_, other.exception_) {}

Exception::Exception(Exception&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), exception_(std::exchange(other.exception_, nullptr)) {}

Exception& Exception::operator=(Exception other) noexcept {
    std::swap(context_, other.context_);
    std::swap(exception_, other.exception_);
    return *this;
}

Exception::~Exception() {
    if (exception_)
        g_object_unref(exception_);
    if (context_)
        g_object_unref(context_);
}

// The engine reads an exception's details lazily, and for a thrown null or
// undefined that raises anew: what it raises is dropped.

std::optional<std::string> Exception::name() const {
    if (!exception_)
        return std::nullopt;
    PendingExceptionScope quiet(context_);
    return text(jsc_exception_get_name(exception_));
}

std::optional<std::string> Exception::message() const {
    if (!exception_)
        return std::nullopt;
    PendingExceptionScope quiet(context_);
    return text(jsc_exception_get_message(exception_));
}

unsigned Exception::lineNumber() const {
    if (!exception_)
        return 0;
    PendingExceptionScope quiet(context_);
    return jsc_exception_get_line_number(exception_);
}

unsigned Exception::columnNumber() const {
    if (!exception_)
        return 0;
    PendingExceptionScope quiet(context_);
    return jsc_exception_get_column_number(exception_);
}

std::optional<std::string> Exception::sourceURI() const {
    if (!exception_)
        return std::nullopt;
    PendingExceptionScope quiet(context_);
    return text(jsc_exception_get_source_uri(exception_));
}

std::string Exception::toString() const {
    if (!exception_)
        return {};
    PendingExceptionScope quiet(context_);
    char* string = jsc_exception_to_string(exception_);
    std::string result = string ? string : "";
    g_free(string);
    return result;
}

Value Exception::value() const {
    if (!context_)
        return Value();
    JSCValue* thrown = thrownValue(context_, exception_);
    return thrown ? Value::adopt(thrown) : Value::adopt(jsc_value_new_undefined(context_));
}

}  // namespace quillon::script
