/*
 * Reads a script exception's name, message, position, source and text from the engine, holding
 * references to both the exception and its context. Each reader returns nullopt, zero or an empty
 * string for an empty exception, and runs its engine call under a PendingExceptionScope on the
 * context. value asks thrownValue for what was thrown and gives undefined when that finds nothing.
 */
#include "quillon/script/Exception.h"

#include "quillon/core/JSError.h"
#include "quillon/script/Value.h"

namespace quillon::script {
namespace {

// A null C string becomes nullopt, so an absent detail stays apart from an empty one.
std::optional<std::string> text(const char* value) {
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace

Exception::Exception(JSCContext* context, JSCException* exception)
    : context_(detail::ObjectRef<JSCContext>::retain(context)),
      exception_(detail::ObjectRef<JSCException>::retain(exception)) {}

// The engine reads an exception's details lazily, and for a thrown null or
// undefined that raises anew: what it raises is dropped.

std::optional<std::string> Exception::name() const {
    if (!get())
        return std::nullopt;
    PendingExceptionScope quiet(context());
    return text(jsc_exception_get_name(get()));
}

std::optional<std::string> Exception::message() const {
    if (!get())
        return std::nullopt;
    PendingExceptionScope quiet(context());
    return text(jsc_exception_get_message(get()));
}

unsigned Exception::lineNumber() const {
    if (!get())
        return 0;
    PendingExceptionScope quiet(context());
    return jsc_exception_get_line_number(get());
}

unsigned Exception::columnNumber() const {
    if (!get())
        return 0;
    PendingExceptionScope quiet(context());
    return jsc_exception_get_column_number(get());
}

std::optional<std::string> Exception::sourceURI() const {
    if (!get())
        return std::nullopt;
    PendingExceptionScope quiet(context());
    return text(jsc_exception_get_source_uri(get()));
}

std::string Exception::toString() const {
    if (!get())
        return {};
    PendingExceptionScope quiet(context());
    // The returned string is owned here: it is copied, then freed with g_free.
    char* string = jsc_exception_to_string(get());
    std::string result = string ? string : "";
    g_free(string);
    return result;
}

Value Exception::value() const {
    if (!context())
        return Value();
    JSCValue* thrown = thrownValue(context(), get());
    return thrown ? Value::adopt(thrown) : Value::adopt(jsc_value_new_undefined(context()));
}

}  // namespace quillon::script
