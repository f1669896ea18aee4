#include <gtest/gtest.h>

#include "platform/fake/FakeNotificationCenter.h"
#include "shell/window/DropGuard.h"
#include "shell/window/NewWindowPolicy.h"

using namespace quillon;

TEST(NewWindowPolicy, WindowsOnlyInsideATrustedWindowOpen) {
    NewWindowPolicy policy;
    EXPECT_FALSE(policy.mayCreateWindow("http://a/"));
    policy.setTrustedOpening(true);
    EXPECT_TRUE(policy.mayCreateWindow("http://a/"));
    EXPECT_TRUE(policy.mayCreateWindow("file:///b"));
    policy.setTrustedOpening(false);
    EXPECT_FALSE(policy.mayCreateWindow("file:///c"));
}

TEST(NewWindowPolicy, TrustedLinksOpenAnythingOthersOneWebAddressPerInputAndGesture) {
    NewWindowPolicy policy;
    struct Step {
        const char* does;  // "click" (trusted link), "input", or nothing
        std::string url;
        bool gesture, opened;
    };
    const Step steps[] = {
        {"click", "x-custom://a", false, true},
        {"", "x-custom://a", false, false},  // a trusted click opens once
        {"click", "smb://h/s", false, false},  // another address than the one clicked
        {"", "http://w/", false, false},      // no gesture
        {"input", "http://w/", true, true},
        {"", "https://w/", true, false},      // the input was used
        {"input", "x-custom://b", true, false}, // only http(s)
        {"", "HTTPS://w/2", true, true},        // the input is still unused
        {"input", "http://w/3", false, false},  // an input but no gesture of the page
    };
    for (const auto& step : steps) {
        if (std::string(step.does) == "click") policy.trustedLinkClicked("x-custom://a");
        if (std::string(step.does) == "input") policy.userInput();
        EXPECT_EQ(policy.mayOpenInDefaultApplication(step.url, step.gesture), step.opened) << step.url;
    }
}

TEST(NewWindowPolicy, ATrustedFormOpensItsAddressWithTheQueryOfItsFieldsOnce) {
    NewWindowPolicy policy;
    struct Step {
        std::string url;
        bool form, opened;
    };
    const Step steps[] = {
        {"file:///i/second.html?l=4", false, false},  // a link's navigation to the form's address
        {"file:///i/other.html?l=4", true, false},    // another form's address
        {"file:///i/second.html?l=4#x", true, true},
        {"file:///i/second.html?l=5", true, false},   // the form was sent once
    };
    policy.trustedFormSent("file:///i/second.html?kept#part");
    for (const auto& step : steps) EXPECT_EQ(policy.mayOpenInDefaultApplication(step.url, false, step.form), step.opened) << step.url;
}

TEST(DropGuard, RefusesTheNavigationThatADropStartedOnceAndNothingElse) {
    DropGuard guard;
    guard.moved();
    guard.offered({"http://dropped/", ""});
    guard.offered({"file:///f.html"});
    // Before the drop, the page's own navigations go.
    EXPECT_FALSE(guard.startedByDrop("http://dropped/"));
    guard.dropped();
    guard.offered({"http://late/"});  // data that arrives with the drop
    EXPECT_FALSE(guard.startedByDrop("http://other/"));
    EXPECT_TRUE(guard.startedByDrop("http://late/"));
    EXPECT_FALSE(guard.startedByDrop("file:///f.html"));  // one navigation per drop
    // A drop that a handler took leaves the guard until the next drag.
    guard.offered({"http://kept/"});
    guard.dropped();
    guard.moved();
    guard.offered({"http://next/"});
    EXPECT_FALSE(guard.startedByDrop("http://kept/"));
    guard.dropped();
    EXPECT_TRUE(guard.startedByDrop("http://next/"));
}

namespace {
struct Recorder : NotificationCenterDelegate {
    int delivered = 0, activated = 0;
    void didDeliverNotification(NotificationCenter&, const UserNotification&) override { ++delivered; }
    void didActivateNotification(NotificationCenter&, const UserNotification&) override { ++activated; }
};
}  // namespace

TEST(NotificationCenter, ObserversHearEveryReportWhoeverIsTheDelegateAndOnlyOnce) {
    FakeNotificationCenter center;
    Recorder delegate, provider, gone;
    center.addObserver(&provider);
    center.addObserver(&gone);
    center.removeObserver(&gone);
    center.setDelegate(&delegate);
    center.deliverNotification({});
    center.activate({});
    center.setDelegate(&provider);
    center.activate({});
    EXPECT_EQ(delegate.delivered, 1);
    EXPECT_EQ(delegate.activated, 1);
    EXPECT_EQ(provider.delivered, 1);
    EXPECT_EQ(provider.activated, 2);
    EXPECT_EQ(gone.activated, 0);
}
