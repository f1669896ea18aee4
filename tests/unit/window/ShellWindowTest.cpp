/*
 * Tests the rules by which a shell window trusts and shows pages and keeps its state. These cover
 * the start page's trusted origin, the trust of frame documents, the addresses a shell window may
 * show and the JsonDefaultsStore file. They also cover the clamp on window drags, the resolution
 * of the start page and the trimmed context menu. Each test runs fixed inputs through a free
 * function or a small class and compares them with a table of expected results; tests that touch
 * files run in a TempEnvironment, with a TestBundle where they need the bundle's folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "TestEnvironment.h"
#include "platform/gtk/JsonDefaultsStore.h"
#include "shell/common/TrustedOrigin.h"
#include "shell/window/DraggableView.h"
#include "shell/window/WebViewDelegate.h"
#include "shell/window/WindowController.h"

using namespace quillon;

TEST(TrustedOrigin, OnlyTheStartPagesOriginIsTrusted) {
    const std::string resources = "/opt/Q.app/Resources";
    const std::string local = "file:///opt/Q.app/Resources/public/index.html";
    struct Case { std::string start, url; bool trusted; };
    const Case cases[] = {
        {local, "file:///opt/Q.app/Resources/public/frame.html", true},
        {local, "file:///opt/Q.app/Resources/other/x.html?a=1#b", true},
        {local, "file:///opt/Q.app/Resources/public/../../Info.json", false},
        {local, "file:///opt/Q.app/Resources%2F..%2FInfo.json", false},
        {local, "file:///etc/passwd", false},
        {local, "file:///opt/Q.app/ResourcesX/a.html", false},
        {local, "file://host/opt/Q.app/Resources/a.html", false},
        {local, "http://127.0.0.1/public/index.html", false},
        {local, "about:blank", false},
        {local, "", false},
        {"https://ui.example.com/app/", "https://UI.example.com:443/other", true},
        {"https://ui.example.com/app/", "http://ui.example.com/app/", false},
        {"https://ui.example.com/app/", "https://ui.example.com:8443/app/", false},
        {"https://ui.example.com/app/", "https://evil.example.com/app/", false},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/x", true},
        {"http://127.0.0.1:8080/", "http://localhost:8080/x", false},
        {"", "file:///opt/Q.app/Resources/public/index.html", false},
        {"data:text/html,hi", "data:text/html,hi", false},
        // A file start page elsewhere trusts its own folder instead of the resources.
        {"file:///home/u/ui/start.html", "file:///home/u/ui/sub/frame.html", true},
        {"file:///home/u/ui/start.html", "file:///home/u/other.html", false},
        {"file:///home/u/ui/start.html", "file:///home/u/uix/a.html", false},
        {"file:///home/u/ui/start.html", "file:///opt/Q.app/Resources/public/index.html", false},
        {"file:///opt/Q.app/Resources/public/../../x/start.html", "file:///opt/Q.app/x/a.html", true},
        {"file:///opt/Q.app/Resources/public/../../x/start.html", "file:///opt/Q.app/Resources/a.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isTrustedOrigin(c.start, c.url, resources), c.trusted) << c.start << " " << c.url;
}

// The document in the frame decides, by its own address and origin: what
// the frame was asked to load (an error page claims the failing address)
// plays no part.
TEST(TrustedOrigin, OnlyDocumentsOfTheTrustedOriginOrInheritingItFromATrustedParentAreTrusted) {
    const std::string resources = "/opt/Q.app/Resources";
    const std::string local = "file:///opt/Q.app/Resources/public/index.html";
    const std::string web = "http://127.0.0.1:8080/ui/";
    const std::string page = "file:///opt/Q.app/Resources/public/frame.html";
    // A main frame's document, and a subframe's under a parent that is (or is not) trusted.
    auto top = [](std::string url, std::string origin) { return FrameDocument{url, origin, false, false, ""}; };
    auto sub = [](std::string url, std::string origin, bool parentTrusted, std::string parentOrigin) {
        return FrameDocument{url, origin, true, parentTrusted, parentOrigin};
    };
    // A document is trusted when its own URL is trusted for the start page and its origin matches
    // that start page's origin, so a file page with origin null fails. about:blank, about:srcdoc
    // and blob: documents are trusted only as subframes of a trusted parent, never as a main
    // frame, and a data: document's null origin is refused even then.
    struct Case { std::string start; FrameDocument document; bool trusted; };
    const Case cases[] = {
        {local, top(page, "file://"), true},
        {local, top(page, "null"), false},
        {local, top("file:///etc/passwd", "file://"), false},
        // An error page, a new window's first document: no parent to inherit from.
        {local, top("about:blank", "file://"), false},
        {local, sub("about:blank", "file://", true, "file://"), true},
        {local, sub("about:srcdoc", "file://", true, "file://"), true},
        {local, sub("blob:file:///0f3c", "file://", true, "file://"), true},
        {local, sub("about:blank", "file://", false, "file://"), false},
        {local, sub("about:blank", "http://evil", false, ""), false},
        // A data: document has an opaque origin, whatever its parent.
        {local, sub("data:text/html,x", "null", true, ""), false},
        {local, sub("data:text/html,x", "null", true, "null"), false},
        {web, top("http://127.0.0.1:8080/ui/a.html", "http://127.0.0.1:8080"), true},
        {web, top("http://127.0.0.1:8080/ui/a.html", "http://127.0.0.1:8081"), false},
        {web, top("http://127.0.0.1:8081/a.html", "http://127.0.0.1:8081"), false},
        {web, sub("about:blank", "http://127.0.0.1:8080", true, "http://127.0.0.1:8080"), true},
        {"https://ui.example.com/", top("https://ui.example.com/x", "https://ui.example.com"), true},
        {"https://ui.example.com:8443/", top("https://ui.example.com:8443/x", "https://ui.example.com:8443"), true},
        {"", top(page, "file://"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTrustedDocument(c.start, c.document, resources), c.trusted)
            << c.start << " " << c.document.url << " " << c.document.origin << " parent " << c.document.parentTrusted;
}

// File addresses are shown only inside the trusted area and never for a folder, with or without a
// trailing slash, while http addresses and about:blank are shown. Under a web start page even the
// bundled index.html is refused, as files then lie outside the trusted area.
TEST(TrustedOrigin, ShellWindowsShowNoFileOutsideTheTrustedAreaAndNoFolder) {
    test::TempEnvironment env;
    const auto resources = env.root() / "Resources";
    // Writing index.html creates public as a real folder, which the folder cases below rely on.
    test::writeFile(resources / "public/index.html", "");
    const std::string base = "file://" + resources.string();
    const std::string start = base + "/public/index.html";
    struct Case { std::string start, url; bool shown; };
    const Case cases[] = {
        {start, base + "/public/index.html?port=1#x", true},
        {start, "http://127.0.0.1:1/page.html", true},
        {start, "about:blank", true},
        {start, "file://" + env.root().string() + "/elsewhere.html", false},
        {start, base + "/public/../../elsewhere.html", false},
        {start, "FILE:///etc/passwd", false},
        {start, "file://%zz/broken", false},
        {start, base + "/public", false},
        {start, base + "/public/", false},
        {start, base + "/", false},
        {"http://127.0.0.1:1/", base + "/public/index.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mayShowInShellWindow(c.start, c.url, resources.string()), c.shown) << c.url;
}

TEST(JsonDefaultsStore, KeepsValuesAcrossInstancesAndWritesWholeFiles) {
    test::TempEnvironment env;
    // Under a lenient umask the default modes would let others in, so the 0600 and 0700 checks
    // show that the store sets its modes itself.
    test::LenientUmask umask;
    test::TestBundle bundle(env.root());
    const auto path = JsonDefaultsStore::standardPath();
    // The standard path is the configuration home, then the bundle's CFBundleIdentifier, then
    // defaults.json.
    EXPECT_EQ(path, env.configHome() / test::TestBundle::defaultInfo()["CFBundleIdentifier"].get<std::string>() /
                        "defaults.json");
    {
        // This store is destroyed at the end of the block, so the second one below can only see
        // what reached the file.
        JsonDefaultsStore store(path);
        EXPECT_FALSE(store.value("TessiroWindow"));
        store.setValue("TessiroWindow", {{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}});
        store.setValue("gone", 1);
        store.removeValue("gone");
    }
    JsonDefaultsStore again(path);
    EXPECT_EQ((*again.value("TessiroWindow"))["width"], 800);
    EXPECT_FALSE(again.value("gone"));
    // Nothing but the store itself is left in its folder (no temporary files).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
    // The page keeps its tokens there: the user's alone, also under a lenient umask.
    EXPECT_EQ(test::fileMode(path), 0600);
    EXPECT_EQ(test::fileMode(path.parent_path()), 0700);
}

// Each unreadable text (truncated JSON, an array, a string or an empty file) is moved aside under
// a d.json.corrupt- name, with one warning naming both paths. The store starts empty, and its next
// write makes a fresh file holding only that key.
TEST(JsonDefaultsStore, AnUnreadableFileIsKeptAsideWithAWarningAndTheStoreStartsEmpty) {
    test::TempEnvironment env;
    test::SystemLogRecorder log;
    const auto file = env.root() / "d.json";
    std::vector<std::string> kept;
    for (const char* text : {"{\"truncated\": tr", "[1,2]", "\"text\"", ""}) {
        test::writeFile(file, text);
        JsonDefaultsStore store(file);
        EXPECT_FALSE(store.value("truncated")) << text;
        // Beside it under a name of its own (the same second gets numbered names), unchanged.
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(env.root()))
            if (entry.path().filename().string().starts_with("d.json.corrupt-")) aside.push_back(entry.path());
        // Each round adds exactly one aside file, and the loop below appends only names not seen
        // before, so kept.back() is this round's file.
        ASSERT_EQ(aside.size(), kept.size() + 1) << text;
        for (const auto& path : aside)
            if (std::find(kept.begin(), kept.end(), path.string()) == kept.end()) kept.push_back(path.string());
        EXPECT_EQ(test::readFile(kept.back()), text);
        const auto warnings = log.matching("The defaults in " + file.string() + " cannot be read; kept as " + kept.back());
        EXPECT_EQ(warnings.size(), 1u) << text;

        store.setValue("k", true);
        EXPECT_EQ(nlohmann::json::parse(test::readFile(file)), nlohmann::json({{"k", true}}));
        std::filesystem::remove(file);
    }
    // The pattern fixes the stamp's shape: year-month-day, two hyphens, then hour-minute-second,
    // with an optional numeric suffix.
    for (const auto& path : kept)
        EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                     std::regex(R"(d\.json\.corrupt-\d{4}-\d\d-\d\d--\d\d-\d\d-\d\d(-\d+)?)")))
            << path;
}

// dragOrigin subtracts initial from pointer and raises y to top when it would be smaller. Pointer
// (500, 5) less initial (100, 10) is (400, -5), clamped to (400, 0); with top 27, (400, 20)
// becomes (400, 27).
TEST(DraggableView, DragMovesFreelyButNeverAboveTheScreenTop) {
    using P = DraggableView::Point;
    struct Case { P pointer, initial; double top; P expected; };
    const Case cases[] = {
        {{500, 300}, {100, 10}, 0, {400, 290}},      // plain move
        {{500, 5}, {100, 10}, 0, {400, 0}},          // upward stops at the top
        {{-50, 900}, {100, 10}, 0, {-150, 890}},     // sideways and downward are free
        {{500, 30}, {100, 10}, 27, {400, 27}},       // a screen whose top is not at 0
    };
    for (const auto& c : cases) {
        const P got = DraggableView::dragOrigin(c.pointer, c.initial, c.top);
        EXPECT_DOUBLE_EQ(got.x, c.expected.x);
        EXPECT_DOUBLE_EQ(got.y, c.expected.y);
    }
}

// Relative references, with or without ./, join the resources folder's file URI and keep their
// query; references with a scheme come back unchanged.
TEST(WindowController, StartPageResolvesAgainstTheResourcesFolder) {
    test::TempEnvironment env;
    test::TestBundle bundle(env.root());
    // g_filename_to_uri returns a new string, which is copied into resources before it is freed.
    gchar* base = g_filename_to_uri(bundle.resources().c_str(), nullptr, nullptr);
    const std::string resources = base;
    g_free(base);
    EXPECT_EQ(resolveAgainstResources("public/index.html"), resources + "/public/index.html");
    EXPECT_EQ(resolveAgainstResources("./public/a.html?x=1"), resources + "/public/a.html?x=1");
    EXPECT_EQ(resolveAgainstResources("https://example.com/ui/"), "https://example.com/ui/");
    EXPECT_EQ(resolveAgainstResources("file:///tmp/page.html"), "file:///tmp/page.html");
}

// filterContextMenu drops link, image, frame and navigation actions, keeps the rest in their
// order, and returns whether anything is left to show.
TEST(WebViewDelegate, ContextMenuLosesLinkImageFrameAndNavigationItems) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    const WebKitContextMenuAction all[] = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,  WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY,                    WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,                    WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_CUT,                     WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    };
    for (auto action : all) webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
    EXPECT_TRUE(WebViewDelegate::filterContextMenu(menu));
    std::vector<WebKitContextMenuAction> left;
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next)
        left.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(i->data)));
    EXPECT_EQ(left, (std::vector<WebKitContextMenuAction>{
                        WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
    g_object_unref(menu);

    // A menu of removed items only is not shown at all.
    WebKitContextMenu* navigation = webkit_context_menu_new();
    webkit_context_menu_append(navigation, webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_RELOAD));
    EXPECT_FALSE(WebViewDelegate::filterContextMenu(navigation));
    g_object_unref(navigation);
}

// The store writes into the link's target rather than replacing the link, and the target keeps its
// owner-only read-write mode.
TEST(JsonDefaultsStore, WritesThroughALinkAndKeepsTheFilesMode) {
    namespace fs = std::filesystem;
    test::TempEnvironment env;
    fs::create_directories(env.root() / "dotfiles");
    test::writeFile(env.root() / "dotfiles/defaults.json", "{}");
    fs::permissions(env.root() / "dotfiles/defaults.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(env.root() / "dotfiles/defaults.json", env.root() / "defaults.json");

    // A temporary store is enough, since setValue writes to the file at once.
    JsonDefaultsStore(env.root() / "defaults.json").setValue("k", 1);
    EXPECT_TRUE(fs::is_symlink(env.root() / "defaults.json"));
    EXPECT_EQ(nlohmann::json::parse(test::readFile(env.root() / "dotfiles/defaults.json")), nlohmann::json({{"k", 1}}));
    EXPECT_EQ(fs::status(env.root() / "dotfiles/defaults.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
