#include <gtest/gtest.h>

#include "platform/fake/FakeNotificationCenter.h"
#include "shell/window/DropGuard.h"
#include "shell/window/MainFrameGuard.h"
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
        if (std::string(step.does) == "input") policy.buttonPressed();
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

TEST(NewWindowPolicy, AKeyHeldDownIsOnePressUntilItGoesUp) {
    NewWindowPolicy policy;
    auto opens = [&] { return policy.mayOpenInDefaultApplication("http://w/", true); };
    policy.keyPressed(38);
    EXPECT_TRUE(opens());
    policy.keyPressed(38);  // the key repeats
    EXPECT_FALSE(opens());
    policy.keyPressed(39);  // another key goes down beside it
    EXPECT_TRUE(opens());
    policy.keyReleased(38);
    policy.keyPressed(38);
    EXPECT_TRUE(opens());
    // A view that lost the keyboard sees no release: the next press is one.
    policy.keyboardLost();
    policy.keyPressed(39);
    EXPECT_TRUE(opens());
}

TEST(NewWindowPolicy, NothingThatAPageProcessSaidOutlivesIt) {
    NewWindowPolicy policy;
    policy.setTrustedOpening(true);  // the process died inside window.open
    policy.trustedLinkClicked("x-custom://a");
    policy.buttonPressed();
    policy.keyPressed(38);
    policy.reset();
    EXPECT_FALSE(policy.mayCreateWindow("http://a/"));
    EXPECT_FALSE(policy.mayOpenInDefaultApplication("x-custom://a", true));
    EXPECT_FALSE(policy.mayOpenInDefaultApplication("http://w/", true));
    policy.keyPressed(38);  // a key down before is a new press for the next process
    EXPECT_TRUE(policy.mayOpenInDefaultApplication("http://w/", true));
}

TEST(DropGuard, OnlyLocalFilesOfAUriListReachThePage) {
    struct Case {
        std::string uri;
        std::string path;  // empty: refused
        std::string address;
    };
    const Case cases[] = {
        {"file:///tmp/a%20b.txt", "/tmp/a b.txt", "file:///tmp/a%20b.txt"},
        {"file://localhost/tmp/c", "/tmp/c", "file:///tmp/c"},
        {"FILE:///tmp/d", "/tmp/d", "file:///tmp/d"},
        {"file:///tmp/x%zz", "", ""},
        {"file:///tmp/y%", "", ""},
        {"file://elsewhere/tmp/e", "", ""},
        {"javascript:alert(1)", "", ""},
        {"JavaScript:alert(1)", "", ""},
        {"http://127.0.0.1:8000/x?q=%zz", "", ""},
        {"data:text/html,<script>alert(1)</script>", "", ""},
        {"/tmp/not-an-address", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const DropGuard::Files files = DropGuard::filesOf({c.uri});
        if (c.path.empty()) {
            EXPECT_TRUE(files.paths.empty() && files.addresses.empty()) << c.uri;
            EXPECT_EQ(files.refused, std::vector<std::string>{c.uri});
        } else {
            EXPECT_EQ(files.paths, std::vector<std::string>{c.path}) << c.uri;
            EXPECT_EQ(files.addresses, std::vector<std::string>{c.address}) << c.uri;
            EXPECT_TRUE(files.refused.empty()) << c.uri;
        }
    }
}

TEST(DropGuard, RefusesTheNavigationToADroppedFileOnceAndNothingElse) {
    DropGuard guard;
    guard.moved();
    guard.handedOver({"file:///f.html", ""});
    // Before the drop, the page's own navigations go.
    EXPECT_FALSE(guard.startedByDrop("file:///f.html"));
    guard.dropped();
    guard.handedOver({"file:///late.html"});  // data that arrives with the drop
    EXPECT_FALSE(guard.startedByDrop("file:///other.html"));
    EXPECT_TRUE(guard.startedByDrop("file:///late.html"));
    EXPECT_FALSE(guard.startedByDrop("file:///f.html"));  // one navigation per drop
    // A drop that a handler took leaves the guard until the next drag.
    guard.handedOver({"file:///kept.html"});
    guard.dropped();
    guard.moved();
    guard.handedOver({"file:///next.html"});
    EXPECT_FALSE(guard.startedByDrop("file:///kept.html"));
    guard.dropped();
    // The page process ended: the drag went with it.
    guard.reset();
    EXPECT_FALSE(guard.startedByDrop("file:///next.html"));
}

TEST(MainFrameGuard, TheInterfaceIsLeftOnlyForAnAddressAskedForOnce) {
    MainFrameGuard guard;
    // A window opened on another page goes where that page takes it.
    EXPECT_TRUE(guard.mayShow("http://elsewhere/", false));
    guard.committed(false);
    EXPECT_TRUE(guard.mayShow("http://elsewhere/2", false));
    guard.committed(true);
    EXPECT_TRUE(guard.mayShow("file:///interface/b.html", true));
    EXPECT_FALSE(guard.mayShow("http://elsewhere/", false));  // a foreign frame's navigation or a history move
    guard.asked("http://elsewhere/");
    EXPECT_FALSE(guard.mayShow("http://elsewhere/redirected", false));
    EXPECT_TRUE(guard.mayShow("http://elsewhere/", false));
    EXPECT_FALSE(guard.mayShow("http://elsewhere/", false));  // once
    guard.asked("http://elsewhere/#top");
    EXPECT_TRUE(guard.mayShow("http://elsewhere/", false));
    // The page process ended: what it asked for goes with it.
    guard.asked("http://elsewhere/");
    guard.reset();
    guard.committed(true);
    EXPECT_FALSE(guard.mayShow("http://elsewhere/", false));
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
