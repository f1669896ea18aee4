#include "platform/gtk/GtkShellServices.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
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
    if (GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("UTF8_STRING"))) {
        const gint length = gtk_selection_data_get_length(data);
        std::optional<std::string> result;
        if (length >= 0)
            result = std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), static_cast<std::size_t>(length));
        gtk_selection_data_free(data);
        if (result && isText(*result)) return result;
    }
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

LauncherEntryDockTile::LauncherEntryDockTile(std::string desktopId) : appURI_("application://" + std::move(desktopId)) {}

std::optional<std::int64_t> LauncherEntryDockTile::countOf(const std::string& label) {
    if (label.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long count = std::strtoll(label.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || label.front() == ' ') return std::nullopt;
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

template <typename Handler>
void show(GtkFileChooserNative* chooser, Handler handler) {
    auto* held = new Handler(std::move(handler));
    g_signal_connect_data(chooser, "response",
                          G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                              (*static_cast<Handler*>(data))(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
                              g_object_unref(dialog);
                          }),
                          held, +[](gpointer data, GClosure*) { delete static_cast<Handler*>(data); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void NativeFilePanels::runOpenPanel(const OpenOptions& options, OpenHandler done) {
    const bool folders = options.directories && !options.files;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, nullptr, folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    addFilter(GTK_FILE_CHOOSER(chooser), options.allowedTypes);
    show(chooser, [done = std::move(done)](GtkFileChooser* dialog, bool accepted) {
        if (!accepted) return done(std::nullopt);
        std::vector<std::string> paths;
        GSList* names = gtk_file_chooser_get_filenames(dialog);
        for (GSList* name = names; name; name = name->next) {
            paths.emplace_back(static_cast<const char*>(name->data));
            g_free(name->data);
        }
        g_slist_free(names);
        done(std::move(paths));
    });
}

void NativeFilePanels::runSavePanel(const SaveOptions& options, SaveHandler done) {
    GtkWindow* parent = lookup_ && options.window ? lookup_(options.window) : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title ? options.title->c_str() : nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE,
        options.prompt ? options.prompt->c_str() : nullptr, nullptr);
    auto* fileChooser = GTK_FILE_CHOOSER(chooser);
    if (parent) gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (options.filename) gtk_file_chooser_set_current_name(fileChooser, options.filename->c_str());
    if (options.directory) gtk_file_chooser_set_current_folder(fileChooser, options.directory->c_str());
    if (options.createDirs) gtk_file_chooser_set_create_folders(fileChooser, *options.createDirs);
    addFilter(fileChooser, options.allowedTypes);
    show(chooser, [done = std::move(done)](GtkFileChooser* dialog, bool accepted) {
        if (!accepted) return done(std::nullopt);
        gchar* path = gtk_file_chooser_get_filename(dialog);
        if (!path) return done(std::nullopt);
        SaveResult result;
        result.filePath = path;
        gchar* folder = g_path_get_dirname(path);
        gchar* name = g_path_get_basename(path);
        result.directory = folder;
        result.filename = name;
        g_free(folder);
        g_free(name);
        g_free(path);
        done(std::move(result));
    });
}

}  // namespace quillon::gtk
