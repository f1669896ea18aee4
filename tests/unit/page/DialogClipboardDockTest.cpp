/*
 * Tests the script objects for dialogs, the clipboard and the dock badge against in-memory fakes.
 * ServicesPage installs the fakes as the shared services, exposes dialog, clipboard and dock as
 * script globals, and defines answer() to collect every callback argument in order. The dialog
 * tests run script, inspect the panel requests the fake recorded, then finish each request through
 * its done() to see what reaches the callback. The destructor clears the shared services, so a
 * later test never finds these fakes.
 */
#include <gtest/gtest.h>

#include "PageTestSupport.h"
#include "platform/fake/FakeShellServices.h"
#include "quillon/script/Class.h"
#include "shell/page/Clipboard.h"
#include "shell/page/Dialog.h"

using namespace quillon;

namespace {
struct ServicesPage : test::ScriptPage {
    std::shared_ptr<ScriptedFilePanels> panels = std::make_shared<ScriptedFilePanels>();
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<MemoryDockTile> tile = std::make_shared<MemoryDockTile>();
    ServicesPage() {
        FilePanels::setShared(panels);
        Pasteboard::setGeneral(pasteboard);
        DockTile::setShared(tile);
        context.set("dialog", std::make_shared<Dialog>(controller));
        context.set("clipboard", std::make_shared<Clipboard>(controller));
        context.set("dock", std::make_shared<Dock>(controller));
        // answers gathers what each callback receives; a callback that never runs adds nothing.
        run("var answers = []; function answer(a) { answers.push(a); }");
    }
    ~ServicesPage() {
        FilePanels::setShared(nullptr);
        Pasteboard::setGeneral(nullptr);
        DockTile::setShared(nullptr);
    }
};
}  // namespace

TEST(Dialog, OpenPanelOptionsAndTheChosenPathsReachTheCallback) {
    ServicesPage page;
    page.run("dialog.openDialog({callback: answer})");
    page.run("dialog.openDialog({files: true, multiple: true, allowedTypes: ['txt', 'md'], callback: answer})");
    ASSERT_EQ(page.panels->opened.size(), 2u);
    const auto& bare = page.panels->opened[0].options;
    // With no options, every flag stays false and allowedTypes stays unset.
    EXPECT_FALSE(bare.files || bare.directories || bare.multiple);
    EXPECT_FALSE(bare.allowedTypes);
    const auto& many = page.panels->opened[1].options;
    EXPECT_TRUE(many.files && many.multiple && !many.directories);
    EXPECT_EQ(many.allowedTypes, (std::vector<std::string>{"txt", "md"}));
    // Cancelled: nothing; chosen: the paths in order.
    page.panels->opened[0].done(std::nullopt);
    page.panels->opened[1].done(std::vector<std::string>{"/a/one.txt", "/b/two.md"});
    EXPECT_EQ(page.text("JSON.stringify(answers)"), "[[\"/a/one.txt\",\"/b/two.md\"]]");

    // Only an array names types; any other value allows every type.
    page.run("dialog.openDialog({files: true, allowedTypes: 'txt'});"
             "dialog.openDialog({files: true, allowedTypes: {0: 'txt', length: 1}});"
             "dialog.openDialog({files: true, allowedTypes: [7, 'md']})");
    ASSERT_EQ(page.panels->opened.size(), 5u);
    // A plain string and an array-like object are not arrays, so both leave allowedTypes unset.
    EXPECT_EQ(page.panels->opened[2].options.allowedTypes, std::nullopt);
    EXPECT_EQ(page.panels->opened[3].options.allowedTypes, std::nullopt);
    // Array elements become text: 7 turns into "7".
    EXPECT_EQ(page.panels->opened[4].options.allowedTypes, (std::vector<std::string>{"7", "md"}));
}

TEST(Dialog, SavePanelTakesThePresentOptionsAndAnswersWithTheResult) {
    ServicesPage page;
    page.run("dialog.saveDialog({callback: answer})");
    page.run("dialog.saveDialog({title: 'Export', prompt: 'Save', message: 'Where?', filename: 'list.txt',"
             "directory: 'file:///tmp/some%20dir', createDirs: false, allowedTypes: ['txt'], callback: answer})");
    // A directory that is no URL is dropped, and 5 is no function, so finishing this panel calls
    // nothing.
    page.run("dialog.saveDialog({directory: 'no url here', callback: 5})");
    ASSERT_EQ(page.panels->saved.size(), 3u);
    const auto& bare = page.panels->saved[0].options;
    EXPECT_FALSE(bare.title || bare.prompt || bare.message || bare.filename || bare.directory || bare.createDirs ||
                 bare.allowedTypes);
    // The request names the window by the controller's identifier, even when no option is given.
    EXPECT_EQ(bare.window, page.controller->identifier());
    const auto& full = page.panels->saved[1].options;
    EXPECT_EQ(full.title, "Export");
    EXPECT_EQ(full.prompt, "Save");
    EXPECT_EQ(full.message, "Where?");
    EXPECT_EQ(full.filename, "list.txt");
    // The file URL is turned into a path with its percent escapes decoded: some%20dir becomes
    // "some dir".
    EXPECT_EQ(full.directory, "/tmp/some dir");
    EXPECT_EQ(full.createDirs, false);
    EXPECT_FALSE(page.panels->saved[2].options.directory);

    page.panels->saved[0].done(std::nullopt);
    page.panels->saved[1].done(FilePanels::SaveResult{"/tmp/some dir", "/tmp/some dir/list.txt", "list.txt"});
    page.panels->saved[2].done(FilePanels::SaveResult{"/x", "/x/y", "y"});  // no function: nothing
    EXPECT_EQ(page.text("JSON.stringify(answers)"),
              "[{\"directory\":\"/tmp/some dir\",\"filePath\":\"/tmp/some dir/list.txt\",\"filename\":\"list.txt\"}]");
}

TEST(Clipboard, CopiedTextPastesBackAndNoTextPastesEmpty) {
    ServicesPage page;
    // An empty pasteboard pastes as "", not null.
    EXPECT_EQ(page.text("JSON.stringify(clipboard.paste())"), "\"\"");
    page.run("clipboard.copy('Ünïcode text')");
    EXPECT_EQ(page.text("clipboard.paste()"), "Ünïcode text");
    // copy() with no argument clears the pasteboard text, and paste then gives "" again.
    page.run("clipboard.copy()");
    EXPECT_FALSE(page.pasteboard->text());
    EXPECT_EQ(page.text("JSON.stringify(clipboard.paste())"), "\"\"");
}

TEST(Dock, BadgeIsSetReadAndRemoved) {
    ServicesPage page;
    // The badge reads undefined before any addBadge and again after removeBadge.
    EXPECT_EQ(page.text("typeof dock.badge"), "undefined");
    page.run("dock.addBadge('12')");
    EXPECT_EQ(page.text("dock.badge"), "12");
    EXPECT_EQ(page.tile->badgeLabel(), "12");
    page.run("dock.removeBadge()");
    EXPECT_EQ(page.text("typeof dock.badge"), "undefined");
}
