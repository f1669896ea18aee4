#include <gtest/gtest.h>

#include "quillon/script/Script.h"

using namespace quillon::script;

namespace {

// Whether the engine's value object behind a Value has been let go by
// everyone: the strong reference that keeps the script value alive.
class ReleaseWatch {
public:
    explicit ReleaseWatch(const Value& value) { g_object_weak_ref(G_OBJECT(value.get()), released, &gone_); }
    bool released() const { return gone_; }

private:
    static void released(gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; }
    bool gone_ = false;
};

// An owner keeping a script callback, like a menu item.
struct Owner {
    ManagedValue callback;
};

// Allocates enough to make the engine collect.
void collect(const Context& context) {
    for (int i = 0; i < 5; ++i)
        context.evaluate("(function () { var a = []; for (var i = 0; i < 100000; i++) a.push({i: i}); })()");
}

TEST(ManagedValueTest, AKeptValueOutlivesTheScriptsReferences) {
    Context context = Context::create();
    auto owner = std::make_unique<Owner>();
    context.evaluate("var counter = 0; var callback = function () { return ++counter; };");
    owner->callback = context.get("callback");
    context.evaluate("callback = null;");
    collect(context);
    ASSERT_TRUE(owner->callback);
    EXPECT_EQ(owner->callback.value().call().value.toInt32(), 1);
    EXPECT_EQ(context.get("counter").toInt32(), 1);
}

TEST(ManagedValueTest, AKeptValueIsLetGoWithItsOwner) {
    Context context = Context::create();
    auto owner = std::make_unique<Owner>();
    std::unique_ptr<ReleaseWatch> watch;
    {
        Value callback = context.evaluate("(function () {})").value;
        watch = std::make_unique<ReleaseWatch>(callback);
        owner->callback = callback;
    }
    Owner copy = *owner;  // a copy keeps it too
    owner.reset();
    EXPECT_FALSE(watch->released());
    copy.callback.reset();
    EXPECT_TRUE(watch->released());
}

TEST(ManagedValueTest, ContextDropsWhatItsPageKept) {
    Context page = Context::create();
    Context otherPage = Context::create();
    Owner first, second, elsewhere;
    first.callback = page.evaluate("(function () { return 1; })").value;
    second.callback = page.evaluate("({})").value;
    elsewhere.callback = otherPage.evaluate("(function () { return 2; })").value;
    ReleaseWatch watch(first.callback.value());

    page.dropKeptValues();
    EXPECT_FALSE(first.callback);
    EXPECT_FALSE(second.callback);
    EXPECT_TRUE(watch.released());
    EXPECT_EQ(elsewhere.callback.value().call().value.toInt32(), 2);
    // Keeping works again afterwards.
    first.callback = page.evaluate("(function () { return 3; })").value;
    EXPECT_EQ(first.callback.value().call().value.toInt32(), 3);
}

}  // namespace
