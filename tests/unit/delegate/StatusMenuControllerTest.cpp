/*
 * Checks the status menu controller, with a fake status bar and a fake application installed as
 * the system ones. setupMenu creates one variable-length item carrying the bundle's menu icon and
 * two entries, show window and quit, each with an action and no key equivalent. The controller is
 * a singleton reached through shared(), so calling setupMenu again replaces the item it holds.
 * Show window activates the application and orders the first listed window front. Quit goes
 * through the application's terminate, so the delegate's will-terminate hook runs.
 */
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "app/delegate/StatusMenuController.h"
#include "platform/fake/FakeApplication.h"
#include "platform/fake/FakeStatusBar.h"

namespace quillon {
namespace {

using test::TempEnvironment;
using test::TestBundle;

class StatusMenuControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        StatusBar::setSystem(statusBar);
        Application::setShared(application);
    }

    // Also expects exactly one live item, so an earlier item that is still alive fails the test.
    FakeStatusBarItem& onlyItem() {
        auto items = statusBar->liveItems();
        EXPECT_EQ(items.size(), 1u);
        return *items.at(0);
    }

    TempEnvironment env;
    TestBundle bundle{env.root()};
    std::shared_ptr<FakeStatusBar> statusBar = std::make_shared<FakeStatusBar>();
    std::shared_ptr<FakeApplication> application = std::make_shared<FakeApplication>();
};

TEST_F(StatusMenuControllerTest, SetupMenuMakesOneVariableItemWithTheTemplateImageAndTheTwoCommands) {
    const auto icon = bundle.resources() / "ic_menu.svg";
    test::writeFile(icon, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // Before any setupMenu in this process the shared controller holds no item.
    EXPECT_EQ(StatusMenuController::shared().item(), nullptr);

    StatusMenuController::shared().setupMenu();

    FakeStatusBarItem& item = onlyItem();
    EXPECT_EQ(StatusMenuController::shared().item().get(), &item);
    EXPECT_EQ(item.length, StatusBar::kVariableLength);
    EXPECT_EQ(item.image, icon);
    EXPECT_TRUE(item.imageIsTemplate);
    ASSERT_EQ(item.menu.size(), 2u);
    EXPECT_EQ(item.menu[0].title, "显示窗口");
    EXPECT_EQ(item.menu[1].title, "退出");
    for (const auto& entry : item.menu) {
        EXPECT_EQ(entry.keyEquivalent, "");
        EXPECT_TRUE(entry.action);
    }
}

// With neither icon file, the item has no image and is not a template. Once only a PNG exists,
// that PNG is used and marked as a template.
TEST_F(StatusMenuControllerTest, APngIconServesWhenThereIsNoSvgAndNoneLeavesTheItemWithoutImage) {
    StatusMenuController::shared().setupMenu();
    EXPECT_EQ(onlyItem().image, std::nullopt);
    EXPECT_FALSE(onlyItem().imageIsTemplate);

    const auto icon = bundle.resources() / "ic_menu.png";
    test::writeFile(icon, "png");
    StatusMenuController::shared().setupMenu();
    // The item made before is dropped: only the new one is held.
    EXPECT_EQ(onlyItem().image, icon);
    EXPECT_TRUE(onlyItem().imageIsTemplate);
}

TEST_F(StatusMenuControllerTest, ShowWindowActivatesThenOrdersTheFirstWindowFront) {
    StatusMenuController::shared().setupMenu();
    auto showWindow = onlyItem().menu[0].action;

    showWindow();
    EXPECT_EQ(application->calls, std::vector<std::string>{"activate"});

    application->calls.clear();
    // With windows listed, the first one is ordered front after activate, not the one named main.
    application->windows = {"second window", "main window"};
    showWindow();
    EXPECT_EQ(application->calls, (std::vector<std::string>{"activate", "orderFront second window"}));
}

TEST_F(StatusMenuControllerTest, QuitTakesTheNormalTerminationPath) {
    struct Recorder : ApplicationDelegate {
        void applicationWillTerminate() override { ++terminated; }
        int terminated = 0;
    } delegate;
    application->setDelegate(&delegate);
    StatusMenuController::shared().setupMenu();

    onlyItem().menu[1].action();

    EXPECT_EQ(application->calls, std::vector<std::string>{"terminate"});
    EXPECT_EQ(delegate.terminated, 1);
    // Unhooks the local delegate before it goes out of scope.
    application->setDelegate(nullptr);
}

}  // namespace
}  // namespace quillon
