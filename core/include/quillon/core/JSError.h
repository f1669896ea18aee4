#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <jsc/jsc.h>

namespace quillon {

// An error of the script engine: it carries the script value of the error,
// usually a script Error object, and is thrown when the engine cannot make what
// was asked of it. Every accessor reads the value anew; all of this runs on the
// thread of the value's context, and the error is released there too.
class JSError : public std::exception {
public:
    // From a script value (a reference of the error's own is taken). Every other
    // way of making an error ends here.
    explicit JSError(JSCValue* value);
    // From an optional raw value of the engine; without one, a new Error
    // "Unexpected error!" of the context.
    static JSError fromValueRef(JSCValue* valueRef, JSCContext* context);
    // A new Error "Unexpected error!" of the context.
    static JSError unexpectedError(JSCContext* context);
    // A new Error of the context with that message.
    static JSError withMessage(std::string_view message, JSCContext* context);

    JSError(const JSError& other);
    JSError& operator=(const JSError& other);
    ~JSError() override;

    JSCValue* value() const { return value_; }
    void setValue(JSCValue* value);

    // The properties "name", "message" and "fileName" of the value as text, and
    // "lineNumber" as an unsigned 32-bit number; none when the engine gives no
    // value (a missing property is undefined: "undefined", 0).
    std::optional<std::string> name() const;
    std::optional<std::string> message() const;
    std::optional<std::string> fileName() const;
    std::optional<std::int64_t> lineNumber() const;
    // The description for users: the message.
    std::optional<std::string> errorDescription() const;

    const char* what() const noexcept override;

private:
    JSCValue* value_ = nullptr;
    mutable std::string what_;
};

// An ArrayBuffer of the context with the length and the content of the bytes
// (a new reference). The buffer is made by the engine and the bytes are copied
// into it once; the caller's memory is not referenced afterwards. Throws JSError
// when the engine gives no buffer. Runs on the context's thread.
JSCValue* makeArrayBuffer(JSCContext* context, std::span<const std::uint8_t> bytes);

// Sets the context's pending exception aside for its lifetime and puts it
// back at the end; an exception that the engine raised meanwhile is dropped
// unless taken. For engine calls that may raise on their own (reading a
// property, the accessors of an exception of `throw null`).
class PendingExceptionScope {
public:
    explicit PendingExceptionScope(JSCContext* context);
    ~PendingExceptionScope();
    PendingExceptionScope(const PendingExceptionScope&) = delete;
    PendingExceptionScope& operator=(const PendingExceptionScope&) = delete;

private:
    JSCContext* context_;
    JSCException* saved_;
};

// The value that a script threw, behind the engine's record of the exception
// (which keeps only name and message); a new reference, or none. Primitive
// values come back as their object form.
JSCValue* thrownValue(JSCContext* context, JSCException* exception);

}  // namespace quillon
