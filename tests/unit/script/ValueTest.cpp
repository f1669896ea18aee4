/*
 * Exercises the script layer's `Value` and `Context`. It checks conversion both ways between
 * script values and native types (`as<T>`, `Context::set`), how text with unpaired surrogates
 * crosses, and the JSON readers. It also covers property access and calls, exceptions returned in
 * a `Result`, and how contexts and values behave across threads. Each test gets a fresh `Context`
 * from the fixture and evaluates small scripts through `run`, which expects success.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "quillon/script/Script.h"

using namespace quillon::script;

namespace {

class ValueTest : public ::testing::Test {
protected:
    // A failed evaluation only marks the test failed and carries on with `result.value`, which the
    // exception test shows is undefined, so later assertions still run.
    Value run(const std::string& code) {
        Result result = context.evaluate(code);
        EXPECT_TRUE(result.ok()) << code;
        return result.value;
    }
    // gtest builds a new fixture for each test, so every test starts in its own context with no
    // globals left by another.
    Context context = Context::create();
};

TEST_F(ValueTest, ScriptValuesConvertToNativeOnes) {
    EXPECT_EQ(run("'héllo'").as<std::string>(), "héllo");
    EXPECT_EQ(run("'a\\u0000b'").as<std::string>(), std::string("a\0b", 3));
    EXPECT_EQ(run("12.5").as<double>(), 12.5);
    EXPECT_EQ(run("'7'").as<int>(), 7);
    // Conversion to `int` truncates toward zero, so -2.9 gives -2, not -3.
    EXPECT_EQ(run("-2.9").as<int>(), -2);
    // 4294967297 is 2^32 + 1; reduced modulo 2^32 it wraps to 1.
    EXPECT_EQ(run("4294967297").as<int>(), 1);  // ToInt32
    EXPECT_EQ(run("2 ** 40").as<std::int64_t>(), std::int64_t(1) << 40);
    EXPECT_EQ(run("NaN").as<std::int64_t>(), 0);
    EXPECT_TRUE(run("'x'").as<bool>());
    EXPECT_FALSE(run("0").as<bool>());
    EXPECT_EQ(run("[1, 'a', true]").as<std::vector<std::string>>(), (std::vector<std::string>{"1", "a", "true"}));
    EXPECT_EQ(run("({a: [1, {b: null}], c: 'd', e: 1.5, f: false})").as<nlohmann::json>(),
              nlohmann::json::parse(R"({"a": [1, {"b": null}], "c": "d", "e": 1.5, "f": false})"));
    EXPECT_EQ(run("new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 6))").as<Date>(),
              Date(std::chrono::milliseconds(1704164645006)));
    EXPECT_TRUE(run("new Date(0)").isDate());
}

// Text crosses whole: unpaired surrogates become U+FFFD and nothing after
// them is lost, whatever the page did to its own globals.
TEST_F(ValueTest, TextWithUnpairedSurrogatesConvertsWhole) {
    // The page replaces `toWellFormed`, `isWellFormed` and `JSON.stringify`, yet the cases below
    // still expect replacement characters. Conversion therefore may not go through these
    // script-side methods.
    run("String.prototype.toWellFormed = function () { return 'page'; };"
        "String.prototype.isWellFormed = function () { return true; }; JSON.stringify = function () { return '{}'; };");
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* code;
        std::string text;
    } cases[] = {
        {"'conf-a\\ud800bcd-end'", "conf-a" + replacement + "bcd-end"},
        {"'T\\uDC00itle-rest'", "T" + replacement + "itle-rest"},
        {"'end\\udbff'", "end" + replacement},
        {"'\\udc00\\ud800'", replacement + replacement},
        {"'pair \\ud83d\\ude00 kept'", "pair \xF0\x9F\x98\x80 kept"},
        {"'a\\u0000b\\ud800'", std::string("a\0b", 3) + replacement},
        {"({toString: function () { return 'o\\ud800k'; }})", "o" + replacement + "k"},
        {"['x\\ud800', 'y']", "x" + replacement + ",y"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.code).as<std::string>(), c.text) << c.code;

    EXPECT_EQ(run("({title: 'ab\\ud800cd', id: 'sur', 'k\\udc00': ['\\ud83d\\ude00', '\\\\ud800']})").as<nlohmann::json>(),
              (nlohmann::json{{"title", "ab" + replacement + "cd"},
                              {"id", "sur"},
                              {"k" + replacement, {"\xF0\x9F\x98\x80", "\\ud800"}}}));
}

// JSON that keeps what it is given: dates and numbers JSON has no room for
// are refused, not turned into text or null.
TEST_F(ValueTest, PlainJSONRefusesDatesAndNumbersThatAreNotFinite) {
    EXPECT_EQ(run("({a: [1, 'b\\ud800'], c: null})").toPlainJSON(),
              (nlohmann::json{{"a", {1, "b\xEF\xBF\xBD"}}, {"c", nullptr}}));
    Context other = Context::create();
    // The date is made in another context and installed here, so the refusal of `[foreignDate]`
    // below cannot depend on the context that made it.
    context.set("foreignDate", other.evaluate("new Date(0)").value);
    // A date is refused even at top level and even when its own `toJSON` would yield a number, so
    // the refusal goes by the value being a date, not by what it serialises to.
    for (const char* code : {"({when: new Date(0)})", "({n: NaN})", "({list: [1, -Infinity]})", "[foreignDate]",
                             "new Date(5)", "({d: Object.assign(new Date(0), {toJSON: function () { return 1; }})})"})
        EXPECT_EQ(run(code).toPlainJSON(), std::nullopt) << code;
    // `toJSON`, unlike `toPlainJSON`, turns NaN into null instead of refusing.
    EXPECT_EQ(run("({n: NaN})").toJSON(), (nlohmann::json{{"n", nullptr}}));
}

TEST_F(ValueTest, UndefinedAndNullReadAsNotGiven) {
    for (const char* code : {"undefined", "null"}) {
        Value value = run(code);
        EXPECT_TRUE(value.isNullish()) << code;
        // Both nullish kinds read as empty text, 0, false and JSON null; only the `std::optional`
        // form tells "not given" apart from an empty string.
        EXPECT_EQ(value.as<std::string>(), "") << code;
        EXPECT_EQ(value.as<std::optional<std::string>>(), std::nullopt) << code;
        EXPECT_EQ(value.as<int>(), 0) << code;
        EXPECT_FALSE(value.as<bool>()) << code;
        EXPECT_TRUE(value.as<nlohmann::json>().is_null()) << code;
        EXPECT_EQ(value.toDate(), std::nullopt) << code;
    }
    // A default-constructed `Value` reads as undefined, and its number is NaN rather than 0.
    Value empty;
    EXPECT_TRUE(empty.isUndefined());
    EXPECT_EQ(empty.as<std::string>(), "");
    EXPECT_TRUE(std::isnan(empty.toNumber()));
    // The text "undefined" stays as written, so the empty results above come from nullishness and
    // not from the string form.
    EXPECT_EQ(run("'undefined'").as<std::string>(), "undefined");
}

TEST_F(ValueTest, NativeValuesConvertToScriptOnes) {
    context.set("s", std::string("tëxt"));
    context.set("n", 2.5);
    context.set("i", 42);
    context.set("b", true);
    // An empty optional arrives as undefined, while `nullptr` below arrives as null.
    context.set("nothing", std::optional<std::string>());
    context.set("nul", nullptr);
    context.set("list", std::vector<int>{3, 4});
    context.set("obj", nlohmann::json{{"nested", {{"list", {1, "two", false}}}}, {"n", 1}});
    context.set("day", Date(std::chrono::milliseconds(86400000)));
    // The ten checks are joined into one string so a single comparison covers them all, and the
    // failing position shows in the output.
    Value checks = run(
        "[s === 'tëxt', n === 2.5, i === 42, b === true, nothing === undefined, nul === null,"
        " Array.isArray(list) && list[1] === 4, obj.nested.list[1] === 'two' && obj.nested.list[2] === false,"
        " obj.n === 1, day instanceof Date && day.getTime() === 86400000].join()");
    EXPECT_EQ(checks.toString(), "true,true,true,true,true,true,true,true,true,true");
}

TEST_F(ValueTest, PropertiesAndCalls) {
    Value object = Value::object(context);
    object.setProperty("a", 1);
    object.setProperty("b", Value::string(context, "x"));
    EXPECT_EQ(object.property("a").toInt32(), 1);
    EXPECT_TRUE(object.hasProperty("b"));
    EXPECT_TRUE(object.property("missing").isUndefined());
    // Names come back in the order the properties were set.
    EXPECT_EQ(object.propertyNames(), (std::vector<std::string>{"a", "b"}));
    // Reading a property of a primitive gives undefined instead of failing.
    EXPECT_TRUE(Value::number(context, 1).property("x").isUndefined());

    Value add = run("(function (a, b) { return a + b; })");
    EXPECT_EQ(add.call({Value::number(context, 2), Value::number(context, 3)}).value.toInt32(), 5);
    // The missing second argument is undefined, and 2 + undefined is NaN.
    EXPECT_EQ(add.call({Value::number(context, 2)}).value.toString(), "NaN");
    EXPECT_EQ(run("[3, 1, 2]").invoke("join", {Value::string(context, "-")}).value.toString(), "3-1-2");
    // `Array(3)` makes an array of length 3 with empty slots, not `[3]`.
    EXPECT_EQ(run("Array").construct({Value::number(context, 3)}).value.length(), 3u);
    EXPECT_TRUE(Value::number(context, 1).strictlyEquals(run("1")));
    EXPECT_FALSE(Value::number(context, 1).strictlyEquals(run("'1'")));

    // Calling something that is not a function reports a TypeError through the `Result` instead of
    // throwing in C++.
    Result notAFunction = Value::number(context, 1).call();
    ASSERT_FALSE(notAFunction.ok());
    EXPECT_EQ(notAFunction.exception->name(), "TypeError");
}

TEST_F(ValueTest, NativeFunctionsReceiveTheirArguments) {
    context.set("join", Value::function(context, "join", [](const Arguments& arguments) {
        std::string joined;
        for (std::size_t i = 0; i < arguments.size(); ++i)
            joined += arguments.get<std::string>(i) + ";";
        return Value::string(arguments.context(), joined);
    }));
    // The null argument reads as empty text, so the result is "a;1;;" with an empty third field.
    EXPECT_EQ(run("join('a', 1, null)").toString(), "a;1;;");
    EXPECT_EQ(run("join.name").toString(), "join");
}

TEST_F(ValueTest, ExceptionsComeBackAsValuesAndLeaveNothingPending) {
    struct Case {
        const char* code;
        std::optional<std::string> name;
        std::optional<std::string> message;
        // `name` and `message` are absent when the thrown value is not an Error object. A null
        // `thrown` skips the string comparison, for the ReferenceError and for a thrown null.
        const char* thrown;
    } cases[] = {
        {"throw new RangeError('far')", "RangeError", "far", "RangeError: far"},
        {"missingFunction()", "ReferenceError", "Can't find variable: missingFunction", nullptr},
        {"throw 42", std::nullopt, std::nullopt, "42"},
        {"throw 'text'", std::nullopt, std::nullopt, "text"},
        {"throw {}", std::nullopt, std::nullopt, "[object Object]"},
        {"throw null", std::nullopt, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        Result result = context.evaluate(c.code, "fixture.js", 3);
        ASSERT_FALSE(result.ok()) << c.code;
        EXPECT_TRUE(result.value.isUndefined());
        EXPECT_EQ(result.exception->name(), c.name) << c.code;
        EXPECT_EQ(result.exception->message(), c.message) << c.code;
        if (c.thrown) {
            EXPECT_EQ(result.exception->value().toString(), c.thrown) << c.code;
        }
        // Each failed evaluation must leave no exception pending on the context, or the next case
        // would see it.
        auto left = context.takeException();
        EXPECT_FALSE(left) << c.code << " left " << (left ? left->toString() : "");
    }
    Result located = context.evaluate("\n\nthrow new Error('here')", "fixture.js", 10);
    EXPECT_EQ(located.exception->lineNumber(), 12u);
    EXPECT_EQ(located.exception->sourceURI(), "fixture.js");
    EXPECT_EQ(located.exception->toString(), "Error: here");
}

TEST_F(ValueTest, AContextIsReleasedWithoutItsPendingException) {
    {
        Context left = Context::create();
        jsc_context_throw(left.get(), "left behind");
        // Dropping a second reference to the same context does not clear its pending exception;
        // only the last reference being released does.
        Context copy = left;  // not the last reference: the exception stays
        copy = Context();
        EXPECT_TRUE(jsc_context_get_exception(left.get()));
    }
    // The machine goes on serving other contexts.
    EXPECT_EQ(Context::create().evaluate("6 * 7").value.toInt32(), 42);
}

// Values belong to the machine of the thread that made them. Handing one to a context of another
// machine throws `std::invalid_argument` rather than mixing the two.
TEST_F(ValueTest, ValuesOfAnotherMachineAreRefused) {
    Value foreign;
    std::thread([&] {
        // Made and released on its own thread's machine; only its pointer is
        // compared here.
        Context other = Context::create();
        Value value = Value::number(other, 1);
        EXPECT_FALSE(value.sameMachine(context));
        EXPECT_THROW(context.set("x", value), std::invalid_argument);
        EXPECT_THROW(Value::object(context).setProperty("x", value), std::invalid_argument);
    }).join();
    // Two contexts made on the same thread share one machine.
    EXPECT_TRUE(Value::number(context, 1).sameMachine(Context::create()));
}

}  // namespace
