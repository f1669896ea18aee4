#include <gtest/gtest.h>

#include "../link/LinkAppEnd.h"
#include "PageTestSupport.h"
#include "TestEnvironment.h"
#include "platform/fake/FakeStatusBar.h"
#include "shell/window/ShellServiceLinkHandlers.h"

using namespace quillon;
using nlohmann::json;

// The app's side of the page's status items: images only from the
// application's resources, changes only from the page process that made the
// item, clicks back as messages, and the items gone with their page process.
TEST(StatusBarOverTheLink, PageItemsKeepToTheResourcesAndGoWithTheirPageProcess) {
    test::TempEnvironment env;
    test::TestBundle bundle{env.root()};
    const auto resources = bundle.resources();
    test::writeFile(resources / "tray.png", "png");
    test::writeFile(env.root() / "outside.png", "png");
    auto bar = std::make_shared<FakeStatusBar>();
    StatusBar::setSystem(bar);
    {
        test::AppEnd app([](link::LinkServer& server) { installShellServiceLinkHandlers(server); });
        auto page = std::make_unique<link::LinkClient>();
        link::LinkClient other;
        ASSERT_TRUE(app.connect(*page));
        ASSERT_TRUE(app.connect(other));

        const std::uint64_t id = page->call(link::StatusBarCreate{StatusBar::kVariableLength}).value_or(0);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(bar->liveItems().size(), 1u);
        auto item = bar->liveItems().front();
        EXPECT_EQ(item->length, StatusBar::kVariableLength);

        const std::pair<std::optional<std::string>, std::optional<std::filesystem::path>> images[] = {
            {(resources / "tray.png").string(), resources / "tray.png"},
            {(resources / "../outside.png").string(), std::nullopt},
            {(env.root() / "outside.png").string(), std::nullopt},
            {"tray.png", std::nullopt},
            {std::nullopt, std::nullopt},
        };
        for (const auto& [image, expected] : images) {
            EXPECT_EQ(page->call(link::StatusBarSetImage{id, image, true}).value_or(false), true);
            EXPECT_EQ(page->call(link::StatusBarSetAlternateImage{id, image}).value_or(false), true);
            EXPECT_EQ(item->image, expected) << image.value_or("none");
            EXPECT_EQ(item->alternateImage, expected) << image.value_or("none");
        }
        EXPECT_EQ(page->call(link::StatusBarSetTitle{id, "Online", 10}).value_or(false), true);
        EXPECT_EQ(item->title, "Online");
        EXPECT_EQ(item->titleFontSize, 10);
        // A menu is given by the app-wide key of one that this page process reaches.
        EXPECT_EQ(page->call(link::StatusBarSetMenu{id, 42}).value_or(false), true);
        EXPECT_EQ(item->attachedMenu, 0u);

        // Another page process can neither change nor release it.
        EXPECT_EQ(other.call(link::StatusBarSetTitle{id, "Taken", 0}).value_or(true), false);
        EXPECT_EQ(other.call(link::StatusBarRelease{id}).value_or(true), false);
        EXPECT_EQ(item->title, "Online");
        item.reset();
        EXPECT_EQ(bar->liveItems().size(), 1u);

        // A click reaches the page processes as a message.
        std::vector<std::uint64_t> clicks;
        page->on([&](const link::StatusBarClick& message) { clicks.push_back(message.item); });
        EXPECT_EQ(page->call(link::StatusBarSetClickable{id, true}).value_or(false), true);
        app.invoke([bar] { bar->liveItems().front()->click(); });
        ASSERT_TRUE(test::spinUntil([&] { return !clicks.empty(); }));
        EXPECT_EQ(clicks.front(), id);

        // The page process ends: its item leaves the status area.
        page.reset();
        EXPECT_TRUE(test::spinUntil([&] { return bar->liveItems().empty(); }));
    }
    StatusBar::setSystem(nullptr);
}
