/*
 * Tests the script export layer. Native classes describe themselves to a ClassBuilder, mapping
 * selectors to member functions, properties and class methods. Context::set or wrap then turns a
 * shared_ptr into a script object whose prototype carries only those exports. The tests cover how
 * selectors become script names and how arguments convert by ToNumber, ToInt32 and ToString. They
 * also cover accessor and constructor behaviour, the TypeError raised when a method gets a
 * receiver of another class, native exceptions becoming script exceptions, and each context
 * keeping one wrapper per object that owns it until collected.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillon/script/Script.h"

using namespace quillon::script;

namespace {

// A window-like class: selectors with several colons, chosen script names,
// read-only and read-write properties, a class operation.
class Pane {
public:
    // The builder calls describe. Each selector becomes its derived script name unless a third
    // argument chooses one, so move:y: is exported as move rather than moveY. A property with one
    // accessor is read-only; one with a getter and a setter is read-write.
    static void describe(ClassBuilder<Pane>& c) {
        c.name("Pane");
        c.method("open:", &Pane::open);
        c.method("move:y:", &Pane::move, "move");
        c.method("resize:height:", &Pane::resize);
        // Two colons with no label between them: the script name is SetProxyConfig, and it takes
        // two arguments, config and port.
        c.method("SetProxyConfig::", &Pane::setProxyConfig);
        // Three parts give describeWithAnd; the third argument is optional, so a missing or null
        // one arrives as nullopt.
        c.method("describe:with:and:", &Pane::describeWith);
        c.method("count", &Pane::count);
        c.method("options:", &Pane::options);
        c.method("callback:", &Pane::callback);
        // Taking Arguments receives every script argument as given, null and undefined included,
        // instead of a converted fixed list.
        c.method("arguments:", &Pane::arguments);
        c.method("fail:", &Pane::fail);
        c.property("x", &Pane::x);
        c.property("title", &Pane::title, &Pane::setTitle);
        c.property("handler", &Pane::handler, &Pane::setHandler);
        c.property("zoom", &Pane::zoom, &Pane::setZoom);
        // A class method is put on the constructor object, not on instances.
        c.classMethod("getKeyFromString:", &Pane::keyFromString);
    }

    void open(const std::string& url) { calls.push_back("open " + url); }
    void move(double x, double y) {
        x_ = x;
        y_ = y;
        calls.push_back("move");
    }
    // The int parameters go through ToInt32, so the recorded string shows the wrapped values.
    void resize(int width, int height) { calls.push_back("resize " + std::to_string(width) + "x" + std::to_string(height)); }
    void setProxyConfig(const std::string& config, int port) { calls.push_back(config + ":" + std::to_string(port)); }
    std::string describeWith(const std::string& a, bool b, std::optional<std::string> c) {
        return a + (b ? "+" : "-") + c.value_or("none");
    }
    int count() const { return static_cast<int>(calls.size()); }
    nlohmann::json options(const nlohmann::json& given) { return {{"got", given}}; }
    // Calls the script function with 5 in the function's own context and returns its result
    // unchanged, so a doubling function yields 10.
    Value callback(Value function) { return function.call({Value::number(function.context(), 5)}).value; }
    int arguments(const Arguments& all) { return static_cast<int>(all.size()); }
    // A ScriptError keeps its name, RangeError, in script; any other exception arrives as a plain
    // Error carrying what().
    void fail(const std::string& kind) {
        if (kind == "range")
            throw ScriptError("RangeError", "out of range");
        throw std::runtime_error("native failure");
    }
    double x() const { return x_; }
    std::string title() const { return title_; }
    void setTitle(const std::string& title) { title_ = title; }
    double zoom() const { return zoom_; }
    void setZoom(double zoom) { zoom_ = zoom; }
    // Returns the stored script value itself, so reading the property twice gives the identical
    // object.
    const Value& handler() const { return handler_.value(); }
    void setHandler(Value handler) { handler_ = std::move(handler); }
    // Returns the last character, or empty text for empty input: "cmd+shift+N" gives "N".
    static std::string keyFromString(const std::string& keys) { return keys.empty() ? "" : keys.substr(keys.size() - 1); }

    std::vector<std::string> calls;

private:
    double x_ = 0;
    double y_ = 0;
    std::string title_ = "untitled";
    double zoom_ = 1;
    // Holds the handler so it stays alive after the page drops its own reference to the function.
    ManagedValue handler_;
};

// Another class with a method of the same name, to call across classes.
class Ledger {
public:
    // Ledger exports open: under the same script name as Pane, so the tests can check that each
    // method stays bound to its own class.
    static void describe(ClassBuilder<Ledger>& c) {
        c.method("open:", &Ledger::open);
        c.property("balance", &Ledger::balance);
    }
    void open(const std::string&) { opened = true; }
    int balance() const { return 7; }
    bool opened = false;
};

// run fails the test when evaluation throws, printing the code and the exception, and still
// returns the value; text gives the result as a string.
class ExportTest : public ::testing::Test {
protected:
    Value run(const std::string& code) {
        Result result = context.evaluate(code);
        EXPECT_TRUE(result.ok()) << code << ": " << (result.exception ? result.exception->toString() : "");
        return result.value;
    }
    std::string text(const std::string& code) { return run(code).toString(); }

    Context context = Context::create();
    std::shared_ptr<Pane> pane = std::make_shared<Pane>();
    std::shared_ptr<Ledger> ledger = std::make_shared<Ledger>();
};

// Each colon-ended part after the first is capitalised and appended, and colons are dropped:
// setKey:withValue:ofType: gives setKeyWithValueOfType. Empty labels add nothing, and a selector
// without colons stays as it is.
TEST_F(ExportTest, ScriptNamesFollowTheSelectorRule) {
    struct Case {
        const char* selector;
        const char* name;
    } cases[] = {{"notify:", "notify"},         {"openURL:", "openURL"},   {"move:y:", "moveY"},
                 {"SetProxyConfig::", "SetProxyConfig"}, {"reopenFirst", "reopenFirst"},
                 {"setKey:withValue:ofType:", "setKeyWithValueOfType"}, {"a:b:c:", "aBC"}};
    for (const Case& c : cases)
        EXPECT_EQ(scriptNameForSelector(c.selector), c.name) << c.selector;
}

TEST_F(ExportTest, MethodsAreCalledUnderTheirScriptNames) {
    context.set("pane", pane);
    // move takes doubles, so 100.7 passes unchanged; resize:height: is called under its derived
    // name resizeHeight.
    run("pane.open('index.html'); pane.move(100.7, 200.2); pane.resizeHeight(800, 600); pane.SetProxyConfig('conf', 1080);");
    EXPECT_EQ(pane->calls,
              (std::vector<std::string>{"open index.html", "move", "resize 800x600", "conf:1080"}));
    EXPECT_EQ(pane->x(), 100.7);
    EXPECT_EQ(text("pane.describeWithAnd('a', true)"), "a+none");
    // count returns calls.size(), and four calls have been recorded by now.
    EXPECT_EQ(text("pane.count()"), "4");
    // A chosen name replaces the derived one, and nothing else is exported.
    EXPECT_EQ(text("typeof pane.moveY + typeof pane.resize + typeof pane.setTitle + typeof pane.calls"),
              "undefinedundefinedundefinedundefined");
    // The prototype holds exactly the exported names plus constructor. Data members such as calls
    // stay hidden, and getKeyFromString is absent because it lives on the constructor.
    EXPECT_EQ(text("Object.getOwnPropertyNames(Object.getPrototypeOf(pane)).sort().join()"),
              "SetProxyConfig,arguments,callback,constructor,count,describeWithAnd,fail,handler,move,open,options,"
              "resizeHeight,title,x,zoom");
}

TEST_F(ExportTest, ArgumentsAndResultsAreConverted) {
    context.set("pane", pane);
    EXPECT_EQ(run("pane.options({a: [1, 2, {b: true}], s: 'x'})").toJSON(),
              (nlohmann::json{{"got", {{"a", {1, 2, {{"b", true}}}}, {"s", "x"}}}}));
    EXPECT_EQ(text("pane.callback(function (n) { return n * 2; })"), "10");
    // Arguments counts all four values, null and undefined included.
    EXPECT_EQ(text("pane.arguments(1, 'two', null, undefined)"), "4");
    // Numbers as ECMAScript converts them: ToInt32 for integers.
    run("pane.resizeHeight(4294967297, '-2.9')");
    EXPECT_EQ(pane->calls.back(), "resize 1x-2");
    // Both NaN and the missing second argument (undefined, which becomes NaN) convert to 0.
    run("pane.resizeHeight(NaN)");
    EXPECT_EQ(pane->calls.back(), "resize 0x0");
    // Missing and null arguments are "not given".
    EXPECT_EQ(text("pane.describeWithAnd()"), "-none");
    // Null a and null c count as not given, giving empty text and "none"; 1 converts to true, so
    // the result is "+none".
    EXPECT_EQ(text("pane.describeWithAnd(null, 1, null)"), "+none");
}

// Where a number is expected, every way in converts as the language's own
// ToNumber: a BigInt raises TypeError as a Symbol does, before the native
// code runs; a conversion that throws passes its exception on.
TEST_F(ExportTest, NumbersAreConvertedByTheLanguagesToNumber) {
    context.set("pane", pane);
    // number exposes Value::toNumber, so the native conversion is checked against the same cases
    // as the exported operations.
    context.set("number", Value::function(context, "number", [](const Arguments& arguments) {
        return Value::number(arguments.context(), arguments[0].toNumber());
    }));
    struct Case {
        const char* given;
        const char* number;  // as the double operation, the property and toNumber give it
        const char* int32;   // as the integer operation gives it
    } cases[] = {
        {"10n", "TypeError", "TypeError"},
        {"Object(10n)", "TypeError", "TypeError"},
        {"({valueOf: function () { return 10n; }})", "TypeError", "TypeError"},
        {"Symbol()", "TypeError", "TypeError"},
        {"({valueOf: function () { throw 'own'; }})", "own", "own"},
        {"' 0x10 '", "16", "16"},
        {"'1e3'", "1000", "1000"},
        {"'x'", "NaN", "0"},
        {"true", "1", "1"},
        {"null", "0", "0"},
        {"undefined", "NaN", "0"},
        {"[7]", "7", "7"},
        {"({valueOf: function () { return 2.5; }})", "2.5", "2"},
        {"-0", "0", "0"},
        {"4294967297", "4294967297", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string given = c.given;
        // The int32 column holds either a number or the outcome of a refusal; a leading non-digit
        // marks the cases expected to throw.
        const bool refused = !std::isdigit(static_cast<unsigned char>(c.int32[0]));
        auto outcome = [&](const std::string& body) {
            // Wraps each body so that a TypeError reads as the word TypeError and any other thrown
            // value reads as its string; the thrown 'own' reads own.
            return text("try { " + body + " } catch (e) { e instanceof TypeError ? 'TypeError' : String(e) }");
        };
        const std::size_t calls = pane->calls.size();
        EXPECT_EQ(outcome("pane.move(" + given + ", 0); String(pane.x)"), c.number);
        EXPECT_EQ(outcome("pane.zoom = " + given + "; String(pane.zoom)"), c.number);
        EXPECT_EQ(outcome("String(number(" + given + "))"), c.number);
        // For refused inputs the outcome is the error itself; otherwise the call returns 'ran',
        // and the recorded resize carries the ToInt32 value.
        EXPECT_EQ(outcome("pane.resizeHeight(" + given + ", 1); 'ran'"), refused ? c.int32 : "ran");
        if (refused)
            EXPECT_EQ(pane->calls.size(), calls);  // refused before the operations ran
        else
            EXPECT_EQ(pane->calls.back(), std::string("resize ") + c.int32 + "x1");
        // Resets x and zoom to a value no case expects, so a refused case can't pass by showing
        // what the previous case left.
        run("pane.move(-1, 0); pane.zoom = -1");
    }
}

// A text argument arrives whole whichever way it comes in: NUL and paired
// surrogates kept, a lone surrogate as U+FFFD, other values as the
// language's ToString gives them.
TEST_F(ExportTest, TextArgumentsArriveWhole) {
    context.set("pane", pane);
    // Expected results are UTF-8: the lone surrogate becomes EF BF BD (U+FFFD), the surrogate pair
    // becomes a single four-byte sequence, and the NUL is kept by building the string with an
    // explicit length. null arrives as empty text, not as ToString's "null".
    const std::pair<const char*, std::string> cases[] = {
        {"'index.html'", "index.html"},
        {"'a\\0b'", std::string("a\0b", 3)},
        {"'a\\uD800b'", "a\xEF\xBF\xBD" "b"},
        {"'\\uD83D\\uDE00'", "\xF0\x9F\x98\x80"},
        {"'\u00e9t\u00e9'", "\xC3\xA9t\xC3\xA9"},
        {"12.5", "12.5"},
        {"({toString: function () { return 'own'; }})", "own"},
        {"null", ""},
    };
    for (const auto& [given, expected] : cases) {
        run(std::string("pane.open(") + given + ")");
        EXPECT_EQ(pane->calls.back(), "open " + expected) << given;
    }
}

TEST_F(ExportTest, PropertiesRunTheirAccessorsAtEveryRead) {
    context.set("pane", pane);
    // Every read calls x(), so a native move shows up without exporting again.
    EXPECT_EQ(text("pane.x"), "0");
    pane->move(3, 4);
    EXPECT_EQ(text("pane.x"), "3");
    EXPECT_EQ(text("pane.title"), "untitled");
    run("pane.title = 'Main'");
    EXPECT_EQ(pane->title(), "Main");
    pane->setTitle("Other");
    EXPECT_EQ(text("pane.title"), "Other");
    // Read-only: an assignment changes nothing (and throws in strict code).
    run("pane.x = 99");
    EXPECT_EQ(text("pane.x"), "3");
    // Strict code turns the ignored assignment into an exception, so evaluate reports failure.
    EXPECT_FALSE(context.evaluate("'use strict'; pane.x = 99").ok());
    // A script value kept by the object comes back as itself.
    EXPECT_EQ(text("typeof pane.handler"), "undefined");
    // h is set to null before the call, so the call can only succeed because the object keeps the
    // function.
    EXPECT_EQ(text("var h = function () { return 9; }; pane.handler = h; h = null; pane.handler()"), "9");
    EXPECT_EQ(text("pane.handler === pane.handler"), "true");
}

TEST_F(ExportTest, WrappersCrossAsScriptValuesWhereValuesAreTaken) {
    context.set("pane", pane);
    context.set("ledger", ledger);
    // A wrapper kept by a setter and passed to operations that take values or text.
    EXPECT_EQ(text("pane.handler = ledger; pane.handler === ledger"), "true");
    EXPECT_EQ(unwrap<Ledger>(pane->handler()), ledger);
    // options receives the wrapper as an empty object.
    EXPECT_EQ(text("JSON.stringify(pane.options(ledger))"), "{\"got\":{}}");
    // Text parameters take wrappers through ToString, which gives [object ClassName].
    run("pane.title = ledger; pane.open(pane)");
    EXPECT_EQ(pane->title(), "[object Ledger]");
    EXPECT_EQ(pane->calls.back(), "open [object Pane]");
    // Arguments left out are undefined, as before.
    EXPECT_EQ(text("pane.describeWithAnd('a')"), "a-none");
    EXPECT_EQ(text("String(pane.options())"), "[object Object]");
}

TEST_F(ExportTest, ClassOperationsAreOnTheConstructorObject) {
    context.set("pane", pane);
    EXPECT_EQ(text("pane.constructor.getKeyFromString('cmd+shift+N')"), "N");
    // The constructor of an exported class refuses new with a TypeError.
    EXPECT_EQ(text("try { new pane.constructor(); 'made' } catch (e) { e instanceof TypeError }"), "true");
}

TEST_F(ExportTest, OneObjectHasOneWrapperPerContext) {
    // Setting the same pointer twice yields the identical script object, because the context keeps
    // one wrapper per object.
    context.set("a", pane);
    context.set("b", pane);
    EXPECT_EQ(text("a === b"), "true");
    EXPECT_EQ(unwrap<Pane>(context.get("a")), pane);
    // unwrap gives null for a wrapper of another class, for a plain object and for an empty Value.
    EXPECT_EQ(unwrap<Ledger>(context.get("a")), nullptr);
    EXPECT_EQ(unwrap<Pane>(run("({})")), nullptr);
    EXPECT_EQ(unwrap<Pane>(Value()), nullptr);

    Context other = Context::create();
    other.set("a", pane);
    EXPECT_EQ(unwrap<Pane>(other.get("a")), pane);
    // A second context makes its own wrapper for the same object; both unwrap to pane.
    EXPECT_FALSE(other.get("a").get() == context.get("a").get());
}

TEST_F(ExportTest, CallsOnAnObjectOfAnotherClassThrowTypeError) {
    context.set("pane", pane);
    context.set("ledger", ledger);
    // Each call gives a method or accessor a receiver of the wrong class, or no wrapper at all;
    // the checks after the loop show that none reached native code.
    const char* calls[] = {
        "pane.open.call(ledger, 'x')",
        "Object.getOwnPropertyDescriptor(Object.getPrototypeOf(pane), 'x').get.call(ledger)",
        "Object.getOwnPropertyDescriptor(Object.getPrototypeOf(pane), 'title').set.call(ledger, 't')",
        "Object.getOwnPropertyDescriptor(Object.getPrototypeOf(ledger), 'balance').get.call(pane)",
        "ledger.open.call(pane, 'x')",
        "pane.open.call({}, 'x')",
        "pane.open.call(undefined, 'x')",
    };
    for (const char* call : calls) {
        std::string code = std::string("try { ") + call + "; 'no error' } catch (e) { e instanceof TypeError }";
        EXPECT_EQ(text(code), "true") << call;
    }
    EXPECT_TRUE(pane->calls.empty());
    EXPECT_FALSE(ledger->opened);
    EXPECT_EQ(pane->title(), "untitled");
}

TEST_F(ExportTest, NativeFailuresBecomeScriptExceptions) {
    context.set("pane", pane);
    EXPECT_EQ(text("try { pane.fail('range') } catch (e) { (e instanceof RangeError) + ' ' + e.message }"),
              "true out of range");
    EXPECT_EQ(text("try { pane.fail('other') } catch (e) { e.name + ' ' + e.message }"), "Error native failure");
    Result uncaught = context.evaluate("pane.fail('range')");
    ASSERT_FALSE(uncaught.ok());
    EXPECT_EQ(uncaught.exception->name(), "RangeError");
    EXPECT_FALSE(context.takeException());
}

// The object is moved into the thread and reset there, so only the wrapper keeps it alive; once
// the thread's context is gone, the weak pointer must expire.
TEST_F(ExportTest, WrappersOwnTheirObjectUntilCollected) {
    // A thread's machine goes with the thread and collects everything in it.
    std::weak_ptr<Pane> watched = pane;
    bool aliveInScript = false;
    std::thread([&, object = std::move(pane)]() mutable {
        Context scratch = Context::create();
        scratch.set("pane", object);
        object.reset();
        // object has been reset, so a live watched shows that the wrapper owns the Pane, and a
        // count of 1 shows that open reached it.
        aliveInScript = !watched.expired() && scratch.evaluate("pane.open('kept'); pane.count()").value.toInt32() == 1;
    }).join();
    EXPECT_TRUE(aliveInScript);
    EXPECT_TRUE(watched.expired());
}

// Wrappers of one object made, dropped and made again while collections run:
// a wrapper made after the last one died, but before the engine let go of
// it, must own the object on its own.
TEST_F(ExportTest, AnObjectWrappedAgainAcrossCollectionsIsOwnedByEveryWrapper) {
    std::weak_ptr<Pane> watched = pane;
    std::vector<std::string> failures;
    bool same = false, found = false, called = false;
    // The thread's machine goes with it and finalises every wrapper left.
    std::thread([&, object = std::move(pane)]() mutable {
        Context scratch = Context::create();
        auto evaluate = [&](const std::string& code) {
            Result result = scratch.evaluate(code);
            if (!result.ok())
                failures.push_back(result.exception->toString());
            return result.value;
        };
        // make wraps the same object each time; the lambda captures its own copy of the
        // shared_ptr.
        scratch.set("make", Value::function(scratch, "make", [object](const Arguments& arguments) {
            return wrap(arguments.context(), object);
        }));
        scratch.set("pane", object);
        object.reset();
        // Each round drops the wrapper, makes twenty short-lived ones, churns 3000 objects to
        // provoke collection, and wraps again. 400 rounds give many chances for a new wrapper to
        // appear while an old one is still being finalised.
        for (int round = 0; round < 400; ++round) {
            evaluate("pane = null; for (var i = 0; i < 20; ++i) make().count();"
                     "var junk = []; for (var j = 0; j < 3000; ++j) junk.push({j: j, s: 'x' + j});"
                     "pane = make();");
        }
        // One wrapper while the page holds one, and the object behind it.
        same = evaluate("pane === make()").toBoolean();
        found = unwrap<Pane>(scratch.get("pane")) == watched.lock();
        evaluate("pane.handler = make(); pane.open('again')");
        // If the Pane is already gone, called stays false and the test fails.
        const auto kept = watched.lock();
        if (!kept)
            return;
        called = !kept->calls.empty() && kept->calls.back() == "open again" && unwrap<Pane>(kept->handler());
        // Clearing the handler drops the script value the Pane holds, which itself holds the Pane,
        // so the object can expire with the context.
        kept->setHandler(Value());
    }).join();
    EXPECT_EQ(failures, std::vector<std::string>());
    EXPECT_TRUE(same);
    EXPECT_TRUE(found);
    EXPECT_TRUE(called);
    // With the thread's context gone, every wrapper has been finalised, so nothing owns the Pane.
    EXPECT_TRUE(watched.expired());
}

class Counter {
public:
    static void describe(ClassBuilder<Counter>& c) { c.method("increment", &Counter::increment); }
    int increment() { return ++value; }
    int value = 0;
};

// A class that exports an operation of its base under its own class.
class Stepper : public Counter {
public:
    static void describe(ClassBuilder<Stepper>& c) {
        // The base member is registered under ClassBuilder<Stepper>, so calls require a Stepper
        // receiver.
        c.method("increment", &Counter::increment);
        c.property("value", &Stepper::current);
    }
    int current() const { return value; }
};

TEST_F(ExportTest, OperationsOfABaseClassAreExportedUnderTheDerivedClass) {
    auto stepper = std::make_shared<Stepper>();
    context.set("stepper", stepper);
    context.set("counter", std::make_shared<Counter>());
    EXPECT_EQ(text("stepper.increment(); stepper.increment(); stepper.value"), "2");
    // Still one class per export: a Counter is no Stepper.
    EXPECT_EQ(text("try { stepper.increment.call(counter) } catch (e) { e instanceof TypeError }"), "true");
    EXPECT_EQ(stepper->value, 2);
}

TEST_F(ExportTest, ConstructorsRunTheirBlockWithNew) {
    int seen = -1;
    // makeConstructor gives a script function usable with new; the block receives the arguments,
    // and the wrapper it returns is what new yields.
    Value made = makeConstructor(
        [&](const Arguments& arguments) {
            seen = static_cast<int>(arguments.size());
            auto counter = std::make_shared<Counter>();
            // get<int>(0) converts the first argument, 41, so the first increment returns 42.
            counter->value = arguments.get<int>(0);
            return wrap(arguments.context(), counter);
        },
        context);
    context.set("Made", made);
    EXPECT_EQ(text("var c = new Made(41, 'x'); c.increment()"), "42");
    EXPECT_EQ(seen, 2);

    // The plain constructor of a class, made inside a native call.
    context.set("factory", Value::function(context, "factory", [](const Arguments&) { return constructor<Counter>(); }));
    // Two increments from 0 give 1 + 2 = 3.
    EXPECT_EQ(text("var Plain = factory(); var p = new Plain(); p.increment() + p.increment()"), "3");
    EXPECT_FALSE(constructor<Counter>());  // no current context outside a call
}

}  // namespace
