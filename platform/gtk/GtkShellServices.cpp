#include "platform/gtk/GtkShellServices.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quillon::gtk {

void GtkPasteboard::setText(const std::optional<std::string>& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // No text: an empty text takes the place of what was there.
    const std::string& value = text ? *text : std::string();
    gtk_clipboard_set_text(clipboard, value.c_str(), static_cast<gint>(value.size()));
}

std::optional<std::string> GtkPasteboard::text() {
    // Shared with the request, whose answer may come after the wait gave up.
    struct Request {
        GMainLoop* loop = nullptr;
        bool answered = false;
        std::optional<std::string> text;
    };
    auto request = std::make_shared<Request>();
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::shared_ptr<Request>> held(static_cast<std::shared_ptr<Request>*>(data));
            Request& answer = **held;
            answer.answered = true;
            if (text) answer.text = text;
            if (answer.loop) g_main_loop_quit(answer.loop);
        },
        new std::shared_ptr<Request>(request));
    if (!request->answered) {
        request->loop = g_main_loop_new(nullptr, FALSE);
        GSource* timeout = g_timeout_source_new(kReadTimeoutMs);
        g_source_set_callback(timeout, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, request->loop, nullptr);
        g_source_attach(timeout, nullptr);
        g_main_loop_run(request->loop);
        g_source_destroy(timeout);
        g_source_unref(timeout);
        g_main_loop_unref(request->loop);
        request->loop = nullptr;
    }
    return request->answered ? request->text : std::nullopt;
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
