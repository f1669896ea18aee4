#include "platform/gtk/GtkShellServices.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string_view>

namespace quillon::gtk {

namespace {

// GTK's own text helpers stop at the first NUL; the text is offered and read
// with its length instead, so that it crosses whole.
void offerText(GtkClipboard*, GtkSelectionData* selection, guint, gpointer text) {
    const auto* offered = static_cast<const std::string*>(text);
    gtk_selection_data_set_text(selection, offered->data(), static_cast<gint>(offered->size()));
}

void dropText(GtkClipboard*, gpointer text) { delete static_cast<std::string*>(text); }

// UTF-8 text, NUL characters included (GLib's checks stop at a NUL).
bool isText(std::string_view bytes) {
    for (std::size_t start = 0;;) {
        const std::size_t nul = std::min(bytes.find('\0', start), bytes.size());
        if (!g_utf8_validate_len(bytes.data() + start, nul - start, nullptr)) return false;
        if (nul == bytes.size()) return true;
        start = nul + 1;
    }
}

// A request to the clipboard's owner, shared with GTK's callback, whose answer
// may come after the wait gave up.
struct ClipboardRequest {
    GMainLoop* loop = nullptr;
    bool answered = false;
    std::optional<std::string> text;

    // The callback's end: `held` is the callback's reference to the request.
    static void answer(gpointer held, const std::string* text) {
        std::unique_ptr<std::shared_ptr<ClipboardRequest>> owner(static_cast<std::shared_ptr<ClipboardRequest>*>(held));
        ClipboardRequest& request = **owner;
        request.answered = true;
        if (text) request.text = *text;
        if (request.loop) g_main_loop_quit(request.loop);
    }

    // Whether the owner answered within the time.
    bool wait(int timeoutMs) {
        if (answered) return true;
        loop = g_main_loop_new(nullptr, FALSE);
        GSource* timeout = g_timeout_source_new(static_cast<guint>(timeoutMs));
        g_source_set_callback(timeout, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop, nullptr);
        g_source_attach(timeout, nullptr);
        g_main_loop_run(loop);
        g_source_destroy(timeout);
        g_source_unref(timeout);
        g_main_loop_unref(loop);
        loop = nullptr;
        return answered;
    }
};

}  // namespace

void GtkPasteboard::setText(const std::optional<std::string>& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // No text: an empty text takes the place of what was there.
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* offered = new std::string(text.value_or(""));
    if (!gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), offerText, dropText, offered))
        delete offered;
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
}

std::optional<std::string> GtkPasteboard::text() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // UTF-8 with its length first, so that NUL characters cross whole.
    auto request = std::make_shared<ClipboardRequest>();
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern_static_string("UTF8_STRING"),
        [](GtkClipboard*, GtkSelectionData* data, gpointer held) {
            const gint length = data ? gtk_selection_data_get_length(data) : -1;
            if (length < 0) return ClipboardRequest::answer(held, nullptr);
            const std::string text(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                                   static_cast<std::size_t>(length));
            ClipboardRequest::answer(held, &text);
        },
        new std::shared_ptr<ClipboardRequest>(request));
    // An owner that does not answer is not asked twice.
    if (!request->wait(kReadTimeoutMs)) return std::nullopt;
    if (request->text && isText(*request->text)) return request->text;
    // Owners that offer text under other names only.
    auto fallback = std::make_shared<ClipboardRequest>();
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer held) {
            const std::string found = text ? text : "";
            ClipboardRequest::answer(held, text ? &found : nullptr);
        },
        new std::shared_ptr<ClipboardRequest>(fallback));
    return fallback->wait(kReadTimeoutMs) ? fallback->text : std::nullopt;
}

LauncherEntryDockTile::LauncherEntryDockTile(std::string desktopId) : appURI_("application://" + std::move(desktopId)) {}

std::optional<std::int64_t> LauncherEntryDockTile::countOf(const std::string& label) {
    // The launcher shows a count only: a label shows the whole number it
    // starts with ("3 new", "99+"); one without a number shows nothing.
    const std::size_t digits = label.starts_with('-') ? 1 : 0;
    if (label.size() <= digits || !g_ascii_isdigit(label[digits])) return std::nullopt;
    errno = 0;
    const long long count = std::strtoll(label.c_str(), nullptr, 10);
    if (errno != 0) return std::nullopt;
    return count;
}

void LauncherEntryDockTile::setBadgeLabel(const std::optional<std::string>& label) {
    {
        std::lock_guard lock(mutex_);
        label_ = label;
    }
    const auto count = label ? countOf(*label) : std::nullopt;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/quillon",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", appURI_.c_str(), &properties), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

std::optional<std::string> LauncherEntryDockTile::badgeLabel() const {
    std::lock_guard lock(mutex_);
    return label_;
}

namespace {

void addFilter(GtkFileChooser* chooser, const std::optional<std::vector<std::string>>& types) {
    if (!types) return;
    GtkFileFilter* filter = gtk_file_filter_new();
    for (const auto& type : *types) {
        // Extensions match in either case, as the platform's panels do.
        std::string pattern = "*.";
        for (char c : type) {
            const char lower = static_cast<char>(g_ascii_tolower(c)), upper = static_cast<char>(g_ascii_toupper(c));
            if (lower == upper) pattern += c;
            else pattern += std::string("[") + lower + upper + "]";
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_set_filter(chooser, filter);
}

// The open panel's answer when the user chooses a folder itself.
constexpr gint kChooseFolderResponse = 1;

const char* gtkText(const char* text) { return g_dgettext("gtk30", text); }

GtkWidget* newChooser(const std::optional<std::string>& title, const char* defaultTitle, GtkWindow* parent,
                      GtkFileChooserAction action, const std::optional<std::string>& prompt, const char* defaultPrompt) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title ? title->c_str() : gtkText(defaultTitle), parent, action,
                                                    gtkText("_Cancel"), GTK_RESPONSE_CANCEL,
                                                    prompt ? prompt->c_str() : gtkText(defaultPrompt),
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return dialog;
}

// Shows the chooser without blocking. The handler answers whether the panel
// is done with that response; a panel that is not done stays open.
template <typename Handler>
FilePanels::Close show(GtkWidget* dialog, Handler handler) {
    auto* held = new Handler(std::move(handler));
    g_signal_connect_data(dialog, "response",
                          G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                              if (!(*static_cast<Handler*>(data))(GTK_FILE_CHOOSER(dialog), response)) {
                                  g_signal_stop_emission_by_name(dialog, "response");
                                  return;
                              }
                              gtk_widget_destroy(GTK_WIDGET(dialog));
                          }),
                          held, +[](gpointer data, GClosure*) { delete static_cast<Handler*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
    // Closing answers as the Cancel button does; a panel that has gone is left alone.
    auto panel = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(panel.get(), dialog);
    return [panel] {
        if (GObject* open = G_OBJECT(g_weak_ref_get(panel.get()))) {
            if (!gtk_widget_in_destruction(GTK_WIDGET(open))) gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
            g_object_unref(open);
        }
    };
}

std::vector<std::string> chosenPaths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* name = names; name; name = name->next) {
        paths.emplace_back(static_cast<const char*>(name->data));
        g_free(name->data);
    }
    g_slist_free(names);
    return paths;
}

// A panel attached to a window is modal to that window only: the window and
// its panels (and its other dialogs, which join the group of the window they
// belong to) form a window group of their own, which a modal grab holds.
void attachToWindow(GtkWindow* panel, GtkWindow* parent) {
    if (!parent) return;
    if (!gtk_window_has_group(parent)) {
        GtkWindowGroup* group = gtk_window_group_new();
        gtk_window_group_add_window(group, parent);
        g_object_unref(group);
    }
    gtk_window_group_add_window(gtk_window_get_group(parent), panel);
    gtk_window_set_modal(panel, TRUE);
    gtk_window_set_destroy_with_parent(panel, TRUE);
}

// The name with an allowed extension: its own, or the first allowed one added.
std::optional<std::string> nameWithAllowedType(const std::string& name, const std::vector<std::string>& types) {
    if (types.empty()) return std::nullopt;
    for (const auto& type : types)
        if (name.size() > type.size() + 1 && name[name.size() - type.size() - 1] == '.' &&
            g_ascii_strcasecmp(name.c_str() + name.size() - type.size(), type.c_str()) == 0)
            return std::nullopt;
    return name + "." + types.front();
}

}  // namespace

FilePanels::Close NativeFilePanels::runOpenPanel(const OpenOptions& options, OpenHandler done) {
    // Folders alone have a chooser of their own; files and folders together
    // are files, with a button that chooses the selected folders or the open one.
    const bool folders = options.directories && !options.files;
    GtkWidget* dialog = newChooser(std::nullopt, "Open File", nullptr,
                                   folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                   std::nullopt, "_Open");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    addFilter(chooser, options.allowedTypes);
    const bool nothing = !options.files && !options.directories;
    // Neither files nor folders: nothing can be chosen.
    if (nothing) gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT, FALSE);
    if (options.files && options.directories)
        gtk_dialog_add_button(GTK_DIALOG(dialog), gtkText("Select a folder"), kChooseFolderResponse);
    return show(dialog, [done = std::move(done), nothing](GtkFileChooser* chooser, gint response) {
        if (response == kChooseFolderResponse) {
            std::vector<std::string> paths = chosenPaths(chooser);
            if (paths.empty())
                if (gchar* folder = gtk_file_chooser_get_current_folder(chooser)) {
                    paths.emplace_back(folder);
                    g_free(folder);
                }
            done(std::move(paths));
            return true;
        }
        if (response != GTK_RESPONSE_ACCEPT) {
            done(std::nullopt);
            return true;
        }
        if (nothing) return false;
        done(chosenPaths(chooser));
        return true;
    });
}

FilePanels::Close NativeFilePanels::runSavePanel(const SaveOptions& options, SaveHandler done) {
    GtkWindow* parent = lookup_ && options.window ? lookup_(options.window) : nullptr;
    GtkWidget* dialog = newChooser(options.title, "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, options.prompt, "_Save");
    auto* fileChooser = GTK_FILE_CHOOSER(dialog);
    attachToWindow(GTK_WINDOW(dialog), parent);
    gtk_file_chooser_set_do_overwrite_confirmation(fileChooser, TRUE);
    if (options.message) {
        GtkWidget* message = gtk_label_new(options.message->c_str());
        gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_box_pack_start(GTK_BOX(area), message, FALSE, FALSE, 6);
        gtk_box_reorder_child(GTK_BOX(area), message, 0);
        gtk_widget_show(message);
    }
    if (options.filename) gtk_file_chooser_set_current_name(fileChooser, options.filename->c_str());
    if (options.directory) gtk_file_chooser_set_current_folder(fileChooser, options.directory->c_str());
    if (options.createDirs) gtk_file_chooser_set_create_folders(fileChooser, *options.createDirs);
    addFilter(fileChooser, options.allowedTypes);
    const std::vector<std::string> types = options.allowedTypes.value_or(std::vector<std::string>{});
    return show(dialog, [done = std::move(done), types](GtkFileChooser* dialog, gint response) {
        if (response != GTK_RESPONSE_ACCEPT) {
            done(std::nullopt);
            return true;
        }
        gchar* path = gtk_file_chooser_get_filename(dialog);
        if (!path) {
            done(std::nullopt);
            return true;
        }
        SaveResult result;
        result.filePath = path;
        gchar* folder = g_path_get_dirname(path);
        gchar* name = g_path_get_basename(path);
        result.directory = folder;
        result.filename = name;
        g_free(folder);
        g_free(name);
        g_free(path);
        // A name without an allowed extension gets the first one, and the
        // panel answers again with it, asking before it replaces a file.
        if (auto allowed = nameWithAllowedType(result.filename, types)) {
            gtk_file_chooser_set_current_name(dialog, allowed->c_str());
            g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer dialog) -> gboolean {
                if (!gtk_widget_in_destruction(GTK_WIDGET(dialog)) && gtk_widget_get_visible(GTK_WIDGET(dialog)))
                    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
                return G_SOURCE_REMOVE;
            }, g_object_ref(dialog), g_object_unref);
            return false;
        }
        done(std::move(result));
        return true;
    });
}

}  // namespace quillon::gtk
