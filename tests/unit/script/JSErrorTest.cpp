/*
 * Tests JSError, which reads name, message, fileName and lineNumber from an engine value, and
 * makeArrayBuffer, which builds an ArrayBuffer from bytes. Both are used through the raw JSC GLib
 * values that get() returns. The cases cover the defaults for a null value, values that lack
 * properties or have throwing getters, ownership and copying of the held value, and the copying of
 * bytes. They also cover empty and refused buffers and keeping an exception that is already
 * pending.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quillon/core/JSError.h"
#include "quillon/script/Script.h"

using namespace quillon;
using script::Context;
using script::Value;

namespace {

class JSErrorTest : public ::testing::Test {
protected:
    Context context = Context::create();
};

TEST_F(JSErrorTest, InitialisersAndProperties) {
    // A null value falls back to the generic unexpected error, named Error.
    JSError null = JSError::fromValueRef(nullptr, context.get());
    EXPECT_EQ(null.message(), "Unexpected error!");
    EXPECT_EQ(null.name(), "Error");
    EXPECT_EQ(JSError::unexpectedError(context.get()).errorDescription(), "Unexpected error!");

    JSError withMessage = JSError::withMessage("file is gone", context.get());
    EXPECT_EQ(withMessage.message(), "file is gone");
    EXPECT_EQ(withMessage.errorDescription(), "file is gone");
    EXPECT_STREQ(withMessage.what(), "file is gone");
    // The engine's errors carry neither "lineNumber" nor "fileName".
    EXPECT_EQ(withMessage.lineNumber(), 0);
    // With no fileName property, the read converts undefined to text; lineNumber reads 0.
    EXPECT_EQ(withMessage.fileName(), "undefined");

    Value custom = context.evaluate("({name: 'Custom', message: 7, fileName: 'a.js', lineNumber: -1})").value;
    JSError fromValue(custom.get());
    EXPECT_EQ(fromValue.name(), "Custom");
    // A non-text message is converted to text: 7 gives "7".
    EXPECT_EQ(fromValue.message(), "7");
    EXPECT_EQ(fromValue.fileName(), "a.js");
    // -1 read as an unsigned 32-bit number gives 2^32 - 1.
    EXPECT_EQ(fromValue.lineNumber(), 4294967295);  // as an unsigned 32-bit number
    EXPECT_EQ(JSError::fromValueRef(custom.get(), context.get()).name(), "Custom");
}

TEST_F(JSErrorTest, ValuesWithoutPropertiesAndThrowingGetters) {
    // null has no properties at all; a number reads them through its object.
    JSError ofNull(Value::null(context).get());
    EXPECT_EQ(ofNull.message(), std::nullopt);
    EXPECT_EQ(ofNull.lineNumber(), std::nullopt);
    JSError ofNumber(Value::number(context, 3).get());
    // A number reads through its object, where message is undefined and converts to "undefined".
    EXPECT_EQ(ofNumber.message(), "undefined");
    JSError throwing(context.evaluate("({get message() { throw new Error('no'); }})").value.get());
    // A throwing getter gives nullopt, and its exception does not stay pending in the context.
    EXPECT_EQ(throwing.message(), std::nullopt);
    EXPECT_FALSE(context.takeException());
}

TEST_F(JSErrorTest, ValueIsReadWriteAndOwned) {
    JSError error = JSError::withMessage("first", context.get());
    {
        Value replacement = context.evaluate("new TypeError('second')").value;
        // replacement goes out of scope before the reads below, so error must hold its own
        // reference to the value.
        error.setValue(replacement.get());
    }
    EXPECT_EQ(error.name(), "TypeError");
    EXPECT_EQ(error.message(), "second");
    JSError copy = error;
    // A copy refers to the same engine value.
    EXPECT_EQ(copy.value(), error.value());
}

// Reads the buffer's storage through JSC; size receives the byte length.
std::vector<std::uint8_t> bytesOf(const Value& buffer) {
    gsize size = 0;
    auto* data = static_cast<std::uint8_t*>(jsc_value_array_buffer_get_data(buffer.get(), &size));
    return std::vector<std::uint8_t>(data, data + size);
}

TEST_F(JSErrorTest, ArrayBufferHoldsItsOwnCopyOfTheBytes) {
    std::vector<std::uint8_t> bytes{0, 1, 2, 250, 255, 10};
    Value buffer = Value::adopt(makeArrayBuffer(context.get(), bytes));
    ASSERT_TRUE(buffer.isArrayBuffer());
    EXPECT_EQ(bytesOf(buffer), bytes);

    // makeArrayBuffer copied the bytes, so changing the vector afterwards doesn't reach the
    // buffer.
    bytes[0] = 99;  // the caller's later change is not seen
    context.set("buffer", buffer);
    EXPECT_EQ(context.evaluate("buffer.byteLength + ':' + Array.from(new Uint8Array(buffer)).join()").value.toString(),
              "6:0,1,2,250,255,10");
    // The script writes into the buffer's own storage: bytesOf sees 7 while the vector keeps 1.
    context.evaluate("new Uint8Array(buffer)[1] = 7");  // a script's write changes only the copy
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytesOf(buffer)[1], 7);
}

TEST_F(JSErrorTest, EmptyBufferIsAnArrayBufferToo) {
    // An empty byte list still produces an ArrayBuffer, of length 0.
    Value buffer = Value::adopt(makeArrayBuffer(context.get(), {}));
    ASSERT_TRUE(buffer.isArrayBuffer());
    context.set("buffer", buffer);
    EXPECT_EQ(context.evaluate("buffer instanceof ArrayBuffer && buffer.byteLength === 0").value.toBoolean(), true);
}

TEST_F(JSErrorTest, RefusedArrayBufferThrowsTheEnginesError) {
    // A length the engine refuses; the bytes are never read.
    std::uint8_t byte = 0;
    // The span points at one byte but claims 2^50 of them, a length the engine refuses before
    // reading; its error comes back as a JSError and is not left pending.
    std::span<const std::uint8_t> huge(&byte, std::size_t(1) << 50);
    try {
        Value buffer = Value::adopt(makeArrayBuffer(context.get(), huge));
        ADD_FAILURE() << "no error";
    } catch (const JSError& error) {
        EXPECT_EQ(error.name(), "RangeError");
        EXPECT_EQ(error.message(), "Out of memory");
    }
    EXPECT_FALSE(context.takeException());
}

TEST_F(JSErrorTest, ArrayBufferKeepsAPendingExceptionOfTheCaller) {
    // Inside a native call with an exception on its way to the script.
    context.set("native", Value::function(context, "native", [](const script::Arguments& arguments) -> Value {
        Context callContext = arguments.context();
        // Evaluating first means nothing is pending before the throw.
        callContext.evaluate("1");  // nothing pending yet
        jsc_context_throw(callContext.get(), "pending");
        // Building the buffer must leave the pending exception in place, so the script's catch
        // still sees 'pending'.
        Value buffer = Value::adopt(makeArrayBuffer(callContext.get(), std::vector<std::uint8_t>{1}));
        EXPECT_TRUE(buffer.isArrayBuffer());
        return Value();
    }));
    EXPECT_EQ(context.evaluate("try { native(); 'none' } catch (e) { e.message }").value.toString(), "pending");
}

}  // namespace
