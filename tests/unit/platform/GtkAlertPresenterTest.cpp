/*
 * Runs GtkAlertPresenter::runModal on a real display and looks at the dialog while it is up.
 * runAndAnswer schedules a timeout before the blocking call. Once a message dialog is visible, the
 * timeout records its texts, button labels and modality into a Seen, then answers it through a
 * callback. The test checks the returned response and what was recorded.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/GtkAlertPresenter.h"

using namespace quillon;

namespace {

// Needs the X display of the test session; elsewhere the test is skipped.
bool haveDisplay() { return gtk_init_check(nullptr, nullptr); }

struct Seen {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    bool modal = false;
};

// Scans every toplevel and keeps the last visible message dialog, or nullptr when none is up; only
// the list is freed, not the windows in it.
GtkDialog* shownDialog() {
    GtkDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_DIALOG(item->data);
    g_list_free(windows);
    return found;
}

// Answers the dialog once it is up: notes what it shows, then lets `answer` act on it.
long runAndAnswer(const Alert& alert, Seen& seen, std::function<void(GtkDialog*)> answer) {
    struct State { Seen* seen; std::size_t buttonCount; std::function<void(GtkDialog*)> answer; };
    // At least one response id is probed, so an alert with no button titles still has its first
    // button looked up.
    State state{&seen, std::max<std::size_t>(alert.buttonTitles.size(), 1), std::move(answer)};
    g_timeout_add(10, [](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        GtkDialog* dialog = shownDialog();
        // Polls every 10 ms and keeps the source alive until runModal has put a dialog on screen.
        if (!dialog) return G_SOURCE_CONTINUE;
        gchar *text = nullptr, *secondary = nullptr;
        // g_object_get hands back copies, which are freed below; an unset text comes back null and
        // is kept as empty.
        g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
        state->seen->message = text ? text : "";
        state->seen->informative = secondary ? secondary : "";
        g_free(text);
        g_free(secondary);
        // Labels are gathered in response-id order starting at FirstButtonReturn, and ids without
        // a widget are skipped, so the order can be compared with buttonTitles.
        for (std::size_t i = 0; i < state->buttonCount; ++i)
            if (GtkWidget* button = gtk_dialog_get_widget_for_response(
                    dialog, int(AlertPresenter::FirstButtonReturn + long(i))))
                state->seen->buttons.push_back(gtk_button_get_label(GTK_BUTTON(button)));
        state->seen->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
        // Everything is read before the dialog is answered, since answering may close it.
        state->answer(dialog);
        return G_SOURCE_REMOVE;
    }, &state);
    return gtk::GtkAlertPresenter().runModal(alert);
}

TEST(GtkAlertPresenter, ShowsTheTextsModallyAndAnswersWithTheButtonChosen) {
    if (!haveDisplay()) {
        if (std::getenv("QUILLON_TEST_SESSION")) FAIL() << "no X display in the test session";
        GTEST_SKIP() << "no X display";
    }
    Alert alert{"将Q移动到应用程序文件夹", "Q 不支持从 DMG 安装包直接启动。", {"完成安装", "Other_one"}};
    Seen seen;
    long answer = runAndAnswer(alert, seen, [](GtkDialog* dialog) {
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, 1001)));
    });
    EXPECT_EQ(answer, 1001);
    EXPECT_EQ(seen.message, alert.messageText);
    EXPECT_EQ(seen.informative, alert.informativeText);
    EXPECT_EQ(seen.buttons, alert.buttonTitles);
    EXPECT_TRUE(seen.modal);

    Seen closed;
    // Closing through the window instead of a button must give a response other than the first
    // button's, and must leave no message dialog shown.
    answer = runAndAnswer({"m", "", {"完成安装"}}, closed, [](GtkDialog* dialog) {
        gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
    });
    EXPECT_NE(answer, AlertPresenter::FirstButtonReturn);
    EXPECT_EQ(closed.buttons, std::vector<std::string>{"完成安装"});
    EXPECT_EQ(shownDialog(), nullptr);
}

}  // namespace
