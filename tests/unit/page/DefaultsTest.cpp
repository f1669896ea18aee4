#include <gtest/gtest.h>

#include "PageTestSupport.h"
#include "TestEnvironment.h"
#include "platform/fake/MemoryDefaultsStore.h"
#include "quillon/script/Class.h"
#include "shell/page/Defaults.h"

using namespace quillon;

namespace {

// Each test gets a fresh in-memory store as the standard one.
struct FreshStore {
    std::shared_ptr<MemoryDefaultsStore> store = std::make_shared<MemoryDefaultsStore>();
    FreshStore() { DefaultsStore::setStandard(store); }
};

struct DefaultsPage : test::ScriptPage {
    std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(controller);
    DefaultsPage() {
        run(test::readFile(test::fixture("script/event_target.js")));
        context.set("defaults", defaults);
        run("var changes = []; document.addEventListener('userDefaultsChanged', function (e) { changes.push(e.data); });");
    }
    int changes() const { return static_cast<int>(run("changes.length").toNumber()); }
};

}  // namespace

TEST(Defaults, TypedWritesAndReadsFollowTheEngineConversions) {
    FreshStore fresh;
    DefaultsPage page;
    struct Case {
        const char* write;      // value expression and type word of set
        const char* readType;   // type word of get
        const char* expected;   // JSON text of what get gives
    };
    const Case cases[] = {
        {"'hello', 'string'", "'string'", "\"hello\""},
        {"42, undefined", "null", "\"42\""},                        // missing type: text
        {"3000000000, 'int'", "'int'", "-1294967296"},             // toInt32 wraps
        {"-2147483649, 'int'", "'int'", "2147483647"},
        {"7.9, 'int'", "'int'", "7"},
        {"'0', 'bool'", "'bool'", "true"},                          // toBoolean of a non-empty text
        {"0, 'bool'", "'bool'", "false"},
        {"0.1, 'float'", "'float'", "0.10000000149011612"},        // single precision
        {"'1e300', 'string'", "'int'", "9223372036854776000"},       // beyond the range: its end
        {"'-1e300', 'string'", "'int'", "-9223372036854776000"},
        {"'1e300', 'string'", "'float'", "null"},                   // Infinity
        {"'https://example.test/a?b=1', 'url'", "'url'", "\"https://example.test/a?b=1\""},
        {"'text', 'string'", "'object'", "undefined"},              // not a dictionary
        {"'text', 'string'", "'no-such-type'", "undefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        page.run(std::string("defaults.set('key', ") + c.write + ")");
        EXPECT_EQ(page.text(std::string("JSON.stringify(defaults.get('key', ") + c.readType + "))"), c.expected);
    }
    // Stored under the prefix, and the prefixed key names the same entry.
    EXPECT_TRUE(fresh.store->value("Tessiro_key"));
    EXPECT_EQ(page.text("defaults.get('Tessiro_key')"), "text");
    EXPECT_EQ(page.text("String(defaults.get('key'))"), "text");
}

TEST(Defaults, WritesThatTheTableHasNoWriterForChangeNothing) {
    FreshStore fresh;
    DefaultsPage page;
    page.run("defaults.set('key', 'kept')");
    page.run("defaults.set('key', {a: 1}, 'object'); defaults.set('key', 5, 'decimal'); defaults.set(null, 1);");
    EXPECT_EQ(page.text("defaults.get('key')"), "kept");
    EXPECT_EQ(page.text("typeof defaults.get(null)"), "undefined");
    // A text that is no URL clears the key.
    page.run("defaults.set('link', 'http://ok.test/', 'url'); defaults.set('link', 'not a url', 'url');");
    EXPECT_EQ(page.text("typeof defaults.get('link', 'url')"), "undefined");
    // A stored dictionary reads as an object.
    fresh.store->setValue("Tessiro_dict", {{"a", 1}});
    EXPECT_EQ(page.text("JSON.stringify(defaults.get('dict', 'object'))"), "{\"a\":1}");
}

TEST(Defaults, FloatsBeyondJsonReadBackAsTheyWereWritten) {
    FreshStore fresh;
    DefaultsPage page;
    for (const char* number : {"NaN", "Infinity", "-Infinity"}) {
        page.run(std::string("defaults.set('f', ") + number + ", 'float')");
        EXPECT_EQ(page.text("String(defaults.get('f', 'float'))"), number);
    }
    page.run("defaults.set('f', -1e39, 'float')");
    EXPECT_EQ(page.text("String(defaults.get('f', 'float'))"), "-Infinity");
    EXPECT_EQ(page.run("defaults.get('f', 'int')").toNumber(), 0);
}

TEST(Defaults, RemovedKeysReadAsTheEmptyValues) {
    FreshStore fresh;
    DefaultsPage page;
    // No key removes nothing, not the entry of the empty key.
    page.run("defaults.set('', 'kept'); defaults.remove(); defaults.remove(null);");
    EXPECT_EQ(page.text("defaults.get('')"), "kept");
    page.run("defaults.set('gone', 5, 'int'); defaults.remove('gone');");
    EXPECT_EQ(page.text("typeof defaults.get('gone', 'string')"), "undefined");
    EXPECT_EQ(page.run("defaults.get('gone', 'int')").toNumber(), 0);
    EXPECT_EQ(page.text("defaults.get('gone', 'bool')"), "false");
    EXPECT_EQ(page.run("defaults.get('gone', 'float')").toNumber(), 0);
}

TEST(Defaults, EveryChangeFiresTheEventWithAllPrefixedEntriesInEveryContext) {
    FreshStore fresh;
    DefaultsPage first;
    DefaultsPage second;
    fresh.store->setValue("Other", 1);  // the application's own key
    first.run("defaults.set('a', 'x'); defaults.set('b', 2, 'int');");
    EXPECT_EQ(first.text("JSON.stringify(defaults.defaults)"), "{\"Tessiro_a\":\"x\",\"Tessiro_b\":2}");
    // A change outside the prefix fires all the same, with the same list.
    ASSERT_EQ(second.changes(), 3);
    EXPECT_EQ(second.text("JSON.stringify(changes[0])"), "{}");
    EXPECT_EQ(second.text("JSON.stringify(changes[2])"), "{\"Tessiro_a\":\"x\",\"Tessiro_b\":2}");
    EXPECT_EQ(first.changes(), 3);
}

TEST(Defaults, PrefixIsAddedOnceAndCaseSensitively) {
    EXPECT_EQ(Defaults::addPrefix("volume"), "Tessiro_volume");
    EXPECT_EQ(Defaults::addPrefix("Tessiro_volume"), "Tessiro_volume");
    EXPECT_EQ(Defaults::addPrefix("tessiro_volume"), "Tessiro_tessiro_volume");
}
