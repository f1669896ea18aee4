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

        const json id = page->call("statusBar.create", {{"length", StatusBar::kVariableLength}});
        ASSERT_TRUE(id.is_number_unsigned());
        ASSERT_EQ(bar->liveItems().size(), 1u);
        auto item = bar->liveItems().front();
        EXPECT_EQ(item->length, StatusBar::kVariableLength);

        const std::pair<json, std::optional<std::filesystem::path>> images[] = {
            {(resources / "tray.png").string(), resources / "tray.png"},
            {(resources / "../outside.png").string(), std::nullopt},
            {(env.root() / "outside.png").string(), std::nullopt},
            {"tray.png", std::nullopt},
            {nullptr, std::nullopt},
        };
        for (const auto& [image, expected] : images) {
            EXPECT_EQ(page->call("statusBar.update", {{"item", id}, {"image", image}, {"alternateImage", image}}), true);
            EXPECT_EQ(item->image, expected) << image;
            EXPECT_EQ(item->alternateImage, expected) << image;
        }
        EXPECT_EQ(page->call("statusBar.update", {{"item", id}, {"title", "Online"}, {"titleFontSize", 10}}), true);
        EXPECT_EQ(item->title, "Online");
        EXPECT_EQ(item->titleFontSize, 10);
        EXPECT_EQ(page->call("statusBar.update", {{"item", id}, {"menu", 42}}), true);
        EXPECT_EQ(item->attachedMenu, 42u);

        // Another page process can neither change nor release it.
        EXPECT_EQ(other.call("statusBar.update", {{"item", id}, {"title", "Taken"}}), false);
        EXPECT_EQ(other.call("statusBar.update", {{"item", id}, {"release", true}}), false);
        EXPECT_EQ(item->title, "Online");
        item.reset();
        EXPECT_EQ(bar->liveItems().size(), 1u);

        // A click reaches the page processes as a message.
        std::vector<json> clicks;
        page->on("statusBar.click", [&](const json& message) { clicks.push_back(message); });
        EXPECT_EQ(page->call("statusBar.update", {{"item", id}, {"clickable", true}}), true);
        app.invoke([bar] { bar->liveItems().front()->click(); });
        ASSERT_TRUE(test::spinUntil([&] { return !clicks.empty(); }));
        EXPECT_EQ(clicks.front(), json({{"item", id}}));

        // The page process ends: its item leaves the status area.
        page.reset();
        EXPECT_TRUE(test::spinUntil([&] { return bar->liveItems().empty(); }));
    }
    StatusBar::setSystem(nullptr);
}
