/*
 * Turns a script options object into panel settings and runs the app's open or save panel, handing
 * a chosen result to the script callback. A missing options object or key reads as false or absent
 * through option, so every key is optional. The callback is held in a ManagedValue shared with the
 * completion block, which keeps it alive across the later answer; a cancelled panel or a callback
 * without a value calls nothing.
 */
#include "shell/page/Dialog.h"

#include <glib.h>

#include "platform/FilePanels.h"
#include "quillon/script/Class.h"
#include "quillon/script/ManagedValue.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/WindowControllerHandle.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(Dialog);

namespace {

script::Value option(const script::Value& options, const char* key) {
    // Anything but an object, undefined included, gives an empty value, so every lookup below may
    // run on missing options.
    if (!options.isObject()) return {};
    return options.property(key);
}

std::optional<std::string> textOption(const script::Value& options, const char* key) {
    auto value = option(options, key);
    // null and undefined count as absent; any other value, a number included, becomes its text.
    if (value.isNullish()) return std::nullopt;
    return value.toString();
}

// The extensions of an "allowedTypes" array; any other value allows every type.
std::optional<std::vector<std::string>> typesOption(const script::Value& options) {
    auto value = option(options, "allowedTypes");
    // An empty array is kept as an empty list, which is not the same as no array.
    if (!value.isArray()) return std::nullopt;
    std::vector<std::string> types;
    // Each element becomes its text: [1, "png"] gives "1" and "png".
    for (std::uint32_t i = 0, count = value.length(); i < count; ++i) types.push_back(value.at(i).toString());
    return types;
}

// The callback, kept until the panel answers; none when it is no function.
std::shared_ptr<script::ManagedValue> callbackOption(const script::Value& options) {
    auto value = option(options, "callback");
    if (!value || !value.isFunction()) return nullptr;
    return std::make_shared<script::ManagedValue>(value);
}

// A folder from the "directory" text: a file URL or an absolute path.
std::optional<std::string> folderOf(const std::string& text) {
    if (text.starts_with("/")) return text;
    if (gchar* path = g_filename_from_uri(text.c_str(), nullptr, nullptr)) {
        std::string result(path);
        g_free(path);
        return result;
    }
    return std::nullopt;
}

}  // namespace

void Dialog::openDialog(script::Value options) {
    FilePanels::OpenOptions settings;
    // Flags missing from the options are false.
    settings.files = option(options, "files").toBoolean();
    settings.directories = option(options, "directories").toBoolean();
    settings.multiple = option(options, "multiple").toBoolean();
    settings.allowedTypes = typesOption(options);
    auto callback = callbackOption(options);
    FilePanels::shared().runOpenPanel(settings, [callback](std::optional<std::vector<std::string>> paths) {
        // A cancelled panel gives no paths; that, or a callback missing or without a value, calls
        // nothing.
        if (!paths || !callback || !callback->value()) return;
        const auto& function = callback->value();
        // The paths go as one array argument, built in the callback's own context.
        function.call({script::Value::fromJSON(function.context(), *paths)});
    });
}

void Dialog::saveDialog(script::Value options) {
    FilePanels::SaveOptions settings;
    settings.title = textOption(options, "title");
    settings.prompt = textOption(options, "prompt");
    settings.message = textOption(options, "message");
    settings.filename = textOption(options, "filename");
    // A directory that is neither absolute nor a file URL leaves the panel with no directory.
    if (auto directory = textOption(options, "directory")) settings.directory = folderOf(*directory);
    // createDirs is set only when given, so an explicit false is passed through and otherwise the
    // SaveOptions default stays.
    if (auto create = option(options, "createDirs"); !create.isNullish()) settings.createDirs = create.toBoolean();
    settings.allowedTypes = typesOption(options);
    // Without a controller the panel gets no window identifier.
    if (auto controller = windowController()) settings.window = controller->identifier();
    auto callback = callbackOption(options);
    FilePanels::shared().runSavePanel(settings, [callback](std::optional<FilePanels::SaveResult> result) {
        if (!result || !callback || !callback->value()) return;
        const auto& function = callback->value();
        // The callback gets one object holding directory, filePath and filename.
        function.call({script::Value::fromJSON(function.context(), {{"directory", result->directory},
                                                                    {"filePath", result->filePath},
                                                                    {"filename", result->filename}})});
    });
}

}  // namespace quillon
