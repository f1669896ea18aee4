/*
 * Checks the application delegate against fakes. Each test builds it from recording services that
 * append their name to a journal and note the notification center's delegate at that moment. The
 * tests then drive launch, termination, reopen, the help item and notification clicks. SetUp
 * installs a fake notification center and a recording workspace as the shared instances before any
 * delegate exists, so every delegate under test sees them. The journal order is the launch order
 * the delegate must keep, and delegateAtStep shows when the delegate takes the center over
 * relative to the shell step.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "app/delegate/AppDelegate.h"
#include "platform/Workspace.h"
#include "platform/fake/FakeApplication.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "quillon/core/OCExceptionHandler.h"

namespace quillon {
namespace {

using test::SystemLogRecorder;
using test::TempEnvironment;
using test::TestBundle;

// Workspace whose openURL records every address it is asked for and answers with opens, so a test
// can see what the help item tried to open and can make the open fail.
class RecordingWorkspace : public Workspace {
public:
    bool openURL(const std::string& url) override {
        opened.push_back(url);
        return opens;
    }
    std::vector<std::string> opened;
    bool opens = true;  // false: no application opens anything
};

class AppDelegateTest : public ::testing::Test {
protected:
    // Replaces the process-wide default center and shared workspace, so each test gets fresh fakes
    // here instead of inheriting the previous test's state.
    void SetUp() override {
        center = std::make_shared<FakeNotificationCenter>();
        NotificationCenter::setDefaultCenter(center);
        workspace = std::make_shared<RecordingWorkspace>();
        Workspace::setShared(workspace);
    }

    // Services that write their name to the journal, and, while they do, the
    // notification center's delegate at that moment.
    AppDelegate::Services recording() {
        // Builds one recording service; the inner closure captures the name by value, so each
        // returned service keeps its own copy after step returns.
        auto step = [this](std::string name) {
            return [this, name] {
                journal.push_back(name);
                delegateAtStep.push_back(center->delegate());
            };
        };
        // The services are positional: the launch steps, then stopProxy and reopen, then the
        // alert, which joins message and information with " | " so a single string can be
        // compared.
        return {step("statusMenu"), step("shell"), step("logger"), step("proxyInitialize"), step("stopProxy"),
                step("reopen"), [this](const std::string& message, const std::string& information) {
                    alerts.push_back(message + " | " + information);
                }};
    }

    TempEnvironment env;
    TestBundle bundle{env.root()};
    std::shared_ptr<FakeNotificationCenter> center;
    std::shared_ptr<RecordingWorkspace> workspace;
    std::vector<std::string> journal;
    // Pushed together with each journal entry, so index i is the center's delegate while the i-th
    // step ran.
    std::vector<NotificationCenterDelegate*> delegateAtStep;
    std::vector<std::string> alerts;
};

// Index 1 is the shell step and index 2 the logger step. The shell's window installs its own
// delegate, and the application must take the center back right after it, or the window's provider
// would keep answering.
TEST_F(AppDelegateTest, LaunchingRunsTheFiveStepsInOrderAndMakesItselfTheCentersDelegateAfterTheWindow) {
    AppDelegate delegate(recording());
    NotificationCenterDelegate provider;  // what the shell's window installs
    center->setDelegate(&provider);

    delegate.applicationDidFinishLaunching();

    // stopProxy and reopen are not launch steps, so exactly four entries appear.
    EXPECT_EQ(journal, (std::vector<std::string>{"statusMenu", "shell", "logger", "proxyInitialize"}));
    // Up to the window the provider is the delegate; from logging on, the application's.
    EXPECT_EQ(delegateAtStep[1], &provider);
    EXPECT_EQ(delegateAtStep[2], &delegate);
    EXPECT_EQ(center->delegate(), &delegate);
    UserNotification notification;
    // After launch the delegate answers the center's presentation question itself, with true for a
    // default notification.
    EXPECT_TRUE(delegate.userNotificationCenterShouldPresentNotification(*center, notification));
}

// Each case swaps one launch step for one that first journals its name and then throws: a standard
// exception, the framework's Exception, or a plain int. The journal must still list all four
// steps, and the center must still end up with the delegate.
TEST_F(AppDelegateTest, NoFailingStepKeepsTheLaterOnesFromRunning) {
    SystemLogRecorder log;
    struct Case {
        std::string failing;
        std::function<void()> fault;
    };
    const std::vector<Case> cases{
        {"statusMenu", [] { throw std::runtime_error("no status area"); }},
        {"shell", [] { throw Exception("NSInvalidArgumentException", "no window"); }},
        {"logger", [] { throw 42; }},
        {"proxyInitialize", [] { throw std::runtime_error("install failed"); }},
    };
    for (const auto& c : cases) {
        journal.clear();
        auto services = recording();
        // Captures c by value so the closure stays valid after the loop moves on; the journal
        // write comes before the throw, so the failing step still shows as run.
        auto fail = [&, c] {
            journal.push_back(c.failing);
            c.fault();
        };
        if (c.failing == "statusMenu") services.setupStatusMenu = fail;
        if (c.failing == "shell") services.initializeShell = fail;
        if (c.failing == "logger") services.setupLogger = fail;
        if (c.failing == "proxyInitialize") services.initializeProxy = fail;
        AppDelegate delegate(services);
        // Clears the center's delegate, so the check below shows that this iteration's delegate
        // set it.
        center->setDelegate(nullptr);
        delegate.applicationDidFinishLaunching();
        EXPECT_EQ(journal, (std::vector<std::string>{"statusMenu", "shell", "logger", "proxyInitialize"}))
            << c.failing;
        EXPECT_EQ(center->delegate(), &delegate) << c.failing;
    }
    // One "Exception thrown: " log line per case, so every kind of thrown value, the int included,
    // is caught and logged.
    EXPECT_EQ(log.matching("Exception thrown: ").size(), cases.size());
}

// The fake application's terminate reaches the delegate, and only stopProxy runs; no launch step
// is repeated.
TEST_F(AppDelegateTest, TerminationStopsTheProxyAndNothingElse) {
    FakeApplication application;
    AppDelegate delegate(recording());
    application.setDelegate(&delegate);
    application.terminate();
    EXPECT_EQ(journal, std::vector<std::string>{"stopProxy"});
}

// The argument says whether a window is visible; the answer is true either way, but reopen runs
// only for false.
TEST_F(AppDelegateTest, ReopenBringsTheMainWindowBackOnlyWhenNoWindowIsVisible) {
    AppDelegate delegate(recording());
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(true));
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(delegate.applicationShouldHandleReopen(false));
    EXPECT_EQ(journal, std::vector<std::string>{"reopen"});
}

// Destroying the delegate at the end of the block resets the center's delegate to null, so the
// center never keeps a pointer to a dead object.
TEST_F(AppDelegateTest, TheDelegateLeavesTheCenterWhenItGoes) {
    {
        AppDelegate delegate(recording());
        delegate.applicationDidFinishLaunching();
        ASSERT_EQ(center->delegate(), &delegate);
    }
    EXPECT_EQ(center->delegate(), nullptr);
}

// The support page comes from a bundle info key. Only a string that is an address is opened; an
// empty string, a non-address, a number and null open nothing and raise no alert.
TEST_F(AppDelegateTest, TheHelpItemOpensTheSupportPageWhenItIsAnAddress) {
    struct Case {
        nlohmann::json setting;
        std::vector<std::string> opened;
    };
    const std::vector<Case> cases{
        {"https://quillon.example/support?page=1", {"https://quillon.example/support?page=1"}},
        {"", {}},
        {"not a url", {}},
        {42, {}},
        {nullptr, {}},
    };
    // One delegate serves all cases, so the setting must be read again at each call, not once at
    // construction.
    AppDelegate delegate(recording());
    for (const auto& c : cases) {
        workspace->opened.clear();
        bundle.setInfo("QuillonSupportPageURL", c.setting);
        delegate.showHelperWithSender();
        EXPECT_EQ(workspace->opened, c.opened) << c.setting.dump();
    }
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(alerts.empty());

    // Nothing opens it: the user is told, with the address to open by hand.
    workspace->opens = false;
    // With the workspace refusing every open, the alert carries the address so the user can open
    // it by hand; no service runs in either part of the test.
    bundle.setInfo("QuillonSupportPageURL", "https://quillon.example/support");
    delegate.showHelperWithSender();
    EXPECT_EQ(alerts, std::vector<std::string>{"无法打开帮助页面 | 没有能打开网页的程序（默认浏览器）。"
                                               "请用浏览器打开帮助页面：https://quillon.example/support"});
}

// Activating a delivered notification calls reopen; the journal is cleared after launch, so only
// that call is left.
TEST_F(AppDelegateTest, AClickOnANotificationBringsTheMainWindowBack) {
    AppDelegate delegate(recording());
    delegate.applicationDidFinishLaunching();
    journal.clear();
    UserNotification notification;
    notification.title = "代理服务已意外停止";
    center->deliverNotification(notification);
    center->activate(center->deliveredNotifications().front());
    EXPECT_EQ(journal, std::vector<std::string>{"reopen"});
}

}  // namespace
}  // namespace quillon
