/*
 * Tests the GTK shell services (dock tile badge, clipboard, native file panels) against a real
 * display and session bus. The panels do not block, so each panel test finds the visible chooser
 * among the toplevels while spinning the main loop. It then drives the chooser with dialog
 * responses or button clicks and spins until the completion callback has fired. The dock tile test
 * listens on a second bus connection for the signals the tile sends.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "TestEnvironment.h"
#include "platform/gtk/GtkShellServices.h"

using namespace quillon;

namespace {

// Needs the test session's display and bus; elsewhere the tests are skipped.
bool haveSession() {
    if (gtk_init_check(nullptr, nullptr) && std::getenv("DBUS_SESSION_BUS_ADDRESS")) return true;
    // ADD_FAILURE marks the test failed but still returns false, so the caller skips the rest
    // instead of running without a session.
    if (std::getenv("QUILLON_TEST_SESSION")) ADD_FAILURE() << "no display or session bus in the test session";
    return false;
}

// The file chooser that a panel shows.
GtkFileChooserDialog* shownChooser() {
    // Holds the last visible file chooser; it stays nullptr if spinUntil gives up before any
    // chooser appears.
    GtkFileChooserDialog* found = nullptr;
    test::spinUntil([&] {
        // What is pending goes first: the panel answered last is still listed until then.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                found = GTK_FILE_CHOOSER_DIALOG(item->data);
        g_list_free(windows);
        return found != nullptr;
    });
    return found;
}

// One received LauncherEntry Update signal; count stays -1 and visible stays false when the
// signal's properties lack those keys.
struct Update {
    std::string app;
    gint64 count = -1;
    bool visible = false;
};

}  // namespace

TEST(LauncherEntryDockTile, ANumericBadgeIsPublishedAsTheLauncherCount) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    // The dock's side: a connection of its own that hears the updates.
    GDBusConnection* dock = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(dock, nullptr);
    std::vector<Update> updates;
    // A null sender and a null path match Update signals from any sender, including the tile's own
    // connection.
    const guint subscription = g_dbus_connection_signal_subscribe(
        dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
            Update update;
            const gchar* app = nullptr;
            GVariant* properties = nullptr;
            // The &s form borrows the application string from parameters for the length of the
            // callback; @a{sv} takes a reference that is released below.
            g_variant_get(parameters, "(&s@a{sv})", &app, &properties);
            update.app = app;
            gboolean visible = FALSE;
            // g_variant_lookup leaves count untouched when the key is absent or has another type,
            // so a missing count shows as -1.
            g_variant_lookup(properties, "count", "x", &update.count);
            g_variant_lookup(properties, "count-visible", "b", &visible);
            update.visible = visible;
            g_variant_unref(properties);
            static_cast<std::vector<Update>*>(data)->push_back(update);
        }, &updates, nullptr);
    // A round trip, so that the bus knows of the subscription before anything is sent.
    g_variant_unref(g_dbus_connection_call_sync(dock, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));

    gtk::LauncherEntryDockTile tile("org.example.Quillon.desktop");
    // Each label with the count and visibility its Update must carry. A leading integer is
    // published and shown ("12 " gives 12, "99+" gives 99, "-1" gives -1). Text without one
    // ("new"), a number too large for the count, and no label all give 0, hidden.
    const struct {
        std::optional<std::string> label;
        gint64 count;
        bool visible;
    } cases[] = {{"7", 7, true},  {"new", 0, false}, {"12 ", 12, true},          {"99+", 99, true},
                 {"3 new", 3, true}, {"-1", -1, true}, {"99999999999999999999", 0, false}, {std::nullopt, 0, false}};
    for (const auto& c : cases) tile.setBadgeLabel(c.label);
    // The last case set no label, so the tile reports none.
    EXPECT_EQ(tile.badgeLabel(), std::nullopt);

    test::spinUntil([&] { return updates.size() >= std::size(cases); });
    // Exactly one Update per setBadgeLabel call, and the loop below compares them by index, so
    // they must arrive in call order.
    ASSERT_EQ(updates.size(), std::size(cases));
    for (std::size_t i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i].app, "application://org.example.Quillon.desktop");
        EXPECT_EQ(updates[i].count, cases[i].count) << i;
        EXPECT_EQ(updates[i].visible, cases[i].visible) << i;
    }
    g_dbus_connection_signal_unsubscribe(dock, subscription);
    g_object_unref(dock);
}

TEST(GtkPasteboard, TextGoesToTheDesktopClipboardAndComesBack) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    gtk::GtkPasteboard pasteboard;
    // Non-ASCII text must survive the round trip through the desktop clipboard unchanged.
    pasteboard.setText("Ünïcode 文本");
    EXPECT_EQ(pasteboard.text(), "Ünïcode 文本");
    // A NUL is part of the text, not its end.
    pasteboard.setText(std::string("a\0b", 3));
    EXPECT_EQ(pasteboard.text(), std::string("a\0b", 3));
    // No text leaves an empty one.
    pasteboard.setText(std::nullopt);
    // Setting no text reads back as an empty string, not as std::nullopt.
    EXPECT_EQ(pasteboard.text(), "");
}

TEST(NativeFilePanels, TheSavePanelShowsItsOptionsAndAnswersWithThePathOrNothing) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    test::TempEnvironment env;
    const std::string folder = env.root().string();
    gtk::NativeFilePanels panels;
    FilePanels::SaveOptions options;
    options.title = "Export";
    options.prompt = "Save";
    options.filename = "servers.txt";
    options.directory = folder;
    options.allowedTypes = std::vector<std::string>{"txt"};

    // The same panels object and options run twice, first accepted and then cancelled, so one
    // panel must be reusable after another has ended.
    for (const bool accept : {true, false}) {
        bool answered = false;
        std::optional<FilePanels::SaveResult> result;
        panels.runSavePanel(options, [&](std::optional<FilePanels::SaveResult> answer) {
            result = std::move(answer);
            answered = true;
        });
        GtkFileChooserDialog* dialog = shownChooser();
        ASSERT_NE(dialog, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Export");
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SAVE);
        gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
        EXPECT_STREQ(name, "servers.txt");
        g_free(name);
        // The allowed types show up as a filter on the chooser.
        EXPECT_NE(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog)), nullptr);
        EXPECT_FALSE(answered);  // the panel does not block

        gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        // The callback comes from the main loop after the response, so the test spins until it has
        // run.
        ASSERT_TRUE(test::spinUntil([&] { return answered; }));
        if (!accept) {
            EXPECT_EQ(result, std::nullopt);
            continue;
        }
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->directory, folder);
        EXPECT_EQ(result->filename, "servers.txt");
        // The returned path is the directory joined to the filename with a slash.
        EXPECT_EQ(result->filePath, folder + "/servers.txt");
    }
}

TEST(NativeFilePanels, TheOpenPanelAnswersWithTheChosenFile) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    test::TempEnvironment env;
    const auto one = env.root() / "one.txt";
    test::writeFile(one, "1");
    gtk::NativeFilePanels panels;
    FilePanels::OpenOptions options;
    options.files = true;
    options.multiple = true;
    // Multiple selection and mixed-case types are set, but the test chooses a single file.
    options.allowedTypes = std::vector<std::string>{"txt", "MD"};

    bool answered = false;
    std::optional<std::vector<std::string>> paths;
    panels.runOpenPanel(options, [&](std::optional<std::vector<std::string>> answer) {
        paths = std::move(answer);
        answered = true;
    });
    GtkFileChooserDialog* dialog = shownChooser();
    ASSERT_NE(dialog, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    // The user picks the file, once the folder has been read.
    gtk_file_chooser_set_current_folder(chooser, env.root().c_str());
    ASSERT_TRUE(test::spinUntil([&] {
        gtk_file_chooser_select_filename(chooser, one.c_str());
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        const bool chosen = g_slist_length(names) == 1;
        g_slist_free_full(names, g_free);
        return chosen;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(test::spinUntil([&] { return answered; }));
    // A multiple-selection panel still answers with a vector, here holding only the one file.
    EXPECT_EQ(paths, std::vector<std::string>{one.string()});
}

namespace {

// Whether a label with that text is somewhere in the widget.
bool showsText(GtkWidget* widget, const std::string& text) {
    // A label that matches ends the search at once; otherwise every child, internal ones included
    // through gtk_container_forall, is searched recursively.
    if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget))) return true;
    std::pair<std::string, bool> wanted(text, false);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer data) {
            auto* wanted = static_cast<std::pair<std::string, bool>*>(data);
            wanted->second = wanted->second || showsText(child, wanted->first);
        }, &wanted);
    return wanted.second;
}

// Answers the next message dialog (the chooser's question before it replaces
// a file) with the response, from within the dialog's own loop; counts the
// questions answered.
guint answerQuestions(gint response, int* asked) {
    struct Answer { gint response; int* asked; };
    // The 50 ms timeout runs at default priority, so it also fires inside a nested loop that a
    // confirmation dialog runs. On each tick it answers and counts every visible message dialog.
    // The Answer lives on the heap and is deleted by the destroy notify when the caller removes
    // the source.
    return g_timeout_add_full(G_PRIORITY_DEFAULT, 50, +[](gpointer data) -> gboolean {
        auto* answer = static_cast<Answer*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next)
            if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                ++*answer->asked;
                gtk_dialog_response(GTK_DIALOG(item->data), answer->response);
            }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
    }, new Answer{response, asked}, +[](gpointer data) { delete static_cast<Answer*>(data); });
}

}  // namespace

TEST(NativeFilePanels, TheSavePanelShowsTheMessageAddsTheAllowedTypeAndAsksBeforeReplacing) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    test::TempEnvironment env;
    test::writeFile(env.root() / "report.txt", "kept until the user agrees");
    gtk::NativeFilePanels panels;
    FilePanels::SaveOptions options;
    options.message = "Choose where the servers go";
    options.directory = env.root().string();
    options.allowedTypes = std::vector<std::string>{"txt", "csv"};

    // Worked cases with txt and csv allowed: notes.csv is kept as typed. report gains .txt, and
    // report.txt already exists, so one question is asked. report.TXT is kept as typed and asks
    // nothing, because no file has that exact name. plain becomes plain.txt.
    for (const std::string typed : {"notes.csv", "report", "report.TXT", "plain"}) {
        SCOPED_TRACE(typed);
        std::optional<FilePanels::SaveResult> result;
        bool answered = false;
        options.filename = typed;
        panels.runSavePanel(options, [&](std::optional<FilePanels::SaveResult> answer) {
            result = std::move(answer);
            answered = true;
        });
        GtkFileChooserDialog* dialog = shownChooser();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(showsText(GTK_WIDGET(dialog), "Choose where the servers go"));
        int asked = 0;
        // The answerer is started before the accept, so a replace question is answered from inside
        // the chooser's own handling.
        const guint answering = answerQuestions(GTK_RESPONSE_ACCEPT, &asked);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        ASSERT_TRUE(test::spinUntil([&] { return answered; }));
        ASSERT_TRUE(result.has_value());
        const std::string expected = typed == "report" ? "report.txt" : typed == "plain" ? "plain.txt" : typed;
        EXPECT_EQ(result->filename, expected);
        EXPECT_EQ(result->filePath, (env.root() / expected).string());
        // Replacing the file that is there took the user's word.
        EXPECT_EQ(asked, typed == "report" ? 1 : 0);
        // Removing the source also frees its Answer through the destroy notify.
        g_source_remove(answering);
    }
}

TEST(NativeFilePanels, TheOpenPanelChoosesOnlyWhatItsOptionsAllow) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    test::TempEnvironment env;
    std::filesystem::create_directories(env.root() / "folder");
    gtk::NativeFilePanels panels;
    // Opens a panel with the given choice of files and folders, then points it at the temporary
    // folder; it returns the chooser, or nullptr if none appeared.
    auto open = [&](bool files, bool directories, std::optional<std::vector<std::string>>* paths, bool* answered) {
        FilePanels::OpenOptions options;
        options.files = files;
        options.directories = directories;
        panels.runOpenPanel(options, [paths, answered](std::optional<std::vector<std::string>> answer) {
            *paths = std::move(answer);
            *answered = true;
        });
        GtkFileChooserDialog* dialog = shownChooser();
        if (dialog) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), env.root().c_str());
        return dialog;
    };

    // Neither files nor folders: the default button does nothing and the panel stays.
    std::optional<std::vector<std::string>> paths;
    bool answered = false;
    GtkFileChooserDialog* dialog = open(false, false, &paths, &answered);
    ASSERT_NE(dialog, nullptr);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The wait is bounded and its result ignored; the point is that the accept produced no answer
    // in that time.
    test::spinUntil([&] { return answered; }, 300);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(dialog)));
    // Cancelling still answers, with no paths.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(test::spinUntil([&] { return answered; }));
    EXPECT_EQ(paths, std::nullopt);

    // Files and folders: a folder can be chosen as well as a file.
    answered = false;
    dialog = open(true, true, &paths, &answered);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);
    // With folders allowed, the panel offers a button with response id 1, and clicking it answers
    // with the selected folder.
    GtkWidget* folderButton = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
    ASSERT_NE(folderButton, nullptr);
    ASSERT_TRUE(test::spinUntil([&] {
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), (env.root() / "folder").c_str());
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        const bool chosen = g_slist_length(names) == 1;
        g_slist_free_full(names, g_free);
        return chosen;
    }));
    gtk_button_clicked(GTK_BUTTON(folderButton));
    ASSERT_TRUE(test::spinUntil([&] { return answered; }));
    EXPECT_EQ(paths, std::vector<std::string>{(env.root() / "folder").string()});
}

TEST(NativeFilePanels, ASavePanelIsModalToItsOwnWindowOnly) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    gtk_widget_show(other);
    // The window lookup maps any window id to window, so the save panel's id 5 attaches it there.
    gtk::NativeFilePanels panels([&](std::uint64_t) { return GTK_WINDOW(window); });
    // An open panel without a window is left up, so the grab checks below can tell the two panels
    // apart.
    panels.runOpenPanel({}, [](auto) {});
    GtkFileChooserDialog* openPanel = shownChooser();
    ASSERT_NE(openPanel, nullptr);
    FilePanels::SaveOptions options;
    options.title = "Attached";
    options.window = 5;
    panels.runSavePanel(options, [](auto) {});
    GtkWidget* savePanel = nullptr;
    // The save panel is found by its title, and the test waits until it is mapped, before which it
    // can hold no grab.
    ASSERT_TRUE(test::spinUntil([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next)
            if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "Attached") == 0) savePanel = GTK_WIDGET(item->data);
        g_list_free(windows);
        return savePanel && gtk_widget_get_mapped(savePanel);
    }));
    // The panel holds input for its window; the open panel and the other window take theirs.
    EXPECT_EQ(gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(window))), savePanel);
    // The open panel and the other window are in groups whose current grab is not the save panel,
    // so they still take input.
    EXPECT_NE(gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(openPanel))), savePanel);
    EXPECT_NE(gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(other))), savePanel);
    // The panels are destroyed by hand, since neither was answered.
    gtk_widget_destroy(GTK_WIDGET(openPanel));
    gtk_widget_destroy(savePanel);
    gtk_widget_destroy(other);
    gtk_widget_destroy(window);
}

// An owner of the clipboard that never answers: reading gives no text after
// a bounded wait, well before GTK's own 30 s.
TEST(GtkPasteboard, AnOwnerThatNeverAnswersGivesNoTextAfterABoundedWait) {
    if (!haveSession()) GTEST_SKIP() << "no display or session bus";
    // The fixture script takes the clipboard and then never answers requests for its contents.
    const std::string owner = std::string(QUILLON_FIXTURES_DIR) + "/platform/silent_clipboard_owner.py";
    gchar* argv[] = {const_cast<gchar*>(owner.c_str()), nullptr};
    GPid pid = 0;
    gint out = -1;
    // The child is not reaped automatically, so its pid stays valid for kill and waitpid below;
    // only its stdout is piped.
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
                                         nullptr, &out, nullptr, nullptr));
    char ready[6] = {};
    // Reading "ready" waits until the script owns the clipboard; the zeroed sixth byte ends the
    // string for the comparison.
    ASSERT_EQ(read(out, ready, 5), 5);
    ASSERT_STREQ(ready, "ready");

    gtk::GtkPasteboard pasteboard;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pasteboard.text(), std::nullopt);
    // The read must give up well inside 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The child is killed, reaped, and its pid handle and pipe are closed, so nothing outlives the
    // test.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    close(out);
}
