/*
 * Shows an alert as a modal GTK message dialog kept above other windows and blocks in
 * gtk_dialog_run until the user answers, returning the response of the button pressed.
 */
#include "platform/gtk/GtkAlertPresenter.h"

#include <gtk/gtk.h>

#include "platform/gtk/GtkAppMoverHost.h"

namespace quillon::gtk {

long GtkAlertPresenter::runModal(const Alert& alert) {
    GtkWidget* dialog = gtk_message_dialog_new(activeWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
    if (!alert.informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 alert.informativeText.c_str());
    std::vector<std::string> titles = alert.buttonTitles;
    // An alert always has a way out.
    if (titles.empty()) titles.push_back("OK");
    // Button i answers FirstButtonReturn + i: with titles Save and Cancel, Save returns
    // FirstButtonReturn and Cancel one more; underscores show as typed, not as mnemonics.
    for (std::size_t i = 0; i < titles.size(); ++i) {
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), titles[i].c_str(),
                                                  int(FirstButtonReturn + long(i)));
        gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
    // Enter picks the first button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), int(FirstButtonReturn));
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    long response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
}

}  // namespace quillon::gtk
