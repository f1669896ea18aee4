/*
 * Exposes QuillDispatch to page script. Its methods forward to the shared DispatchHost, which
 * reaches the app process, and most of them clear or set lastError_. Results that arrive later,
 * the decrypted ad texts and each server's reachability report, become QuillBridge script calls
 * that are posted to the main loop and run in the window controller's script context. The first
 * dispatcher created installs a link listener, once per process, which runs the app's
 * EvaluateInMainWindow scripts on the main loop in the same way. GetLogFiles returns the log
 * folder's files as buffers.
 */
#include "app/page/QuillDispatch.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/page/DispatchHost.h"
#include "app/page/ReachableHelper.h"
#include "app/page/URLText.h"
#include "platform/link/Arguments.h"
#include "platform/link/Link.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/CryptoManager.h"
#include "quillon/core/JSError.h"
#include "quillon/core/Logger.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/WindowControllerHandle.h"

namespace quillon {
namespace {

// Runs the job later on the page's main loop, never on the spot; jobs run in
// the order in which they were posted.
void postToMainLoop(std::function<void()> job) {
    // Default priority, so a queued job is not held back behind idle-priority work.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // The job runs once: G_SOURCE_REMOVE drops the source, and its destroy notify then
            // deletes the heap copy of the job.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    // After attaching, the main context holds its own reference to the source; this releases the
    // local one.
    g_source_unref(source);
}

void evaluateIn(const std::shared_ptr<WindowControllerHandle>& controller, const std::string& text) {
    if (!controller) return;
    const script::Context context = controller->jsContext();
    if (!context) return;
    context.evaluate(text);  // neither the result nor an exception is looked at
}

// The JSON text as a script expression; undefined when it is no valid UTF-8.
std::string expression(const std::string& json) {
    // Empty or invalid text becomes undefined, so the generated call stays well formed, e.g.
    // QuillBridge.AdGlobal('t', undefined).
    if (json.empty() || !g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr)) return "undefined";
    return json;
}

}  // namespace

// Every constructor calls listenToApp; only the first call in the process installs the listener.
QuillDispatch::QuillDispatch() { listenToApp(); }
QuillDispatch::QuillDispatch(const std::shared_ptr<WindowControllerHandle>& windowController)
    : Command(windowController) {
    listenToApp();
}
QuillDispatch::QuillDispatch(script::Context context) : Command(std::move(context)) { listenToApp(); }

// Script names carry one colon per parameter of the bound method, e.g. SetAdGlobal:::: for its
// four.
void QuillDispatch::describe(script::ClassBuilder<QuillDispatch>& c) {
    c.name("QuillDispatch");
    c.method("GetVersion", &QuillDispatch::GetVersion);
    c.method("SetPacString:", &QuillDispatch::SetPacString);
    c.method("SetProxyConfig::", &QuillDispatch::SetProxyConfig);
    c.method("StartProxy", &QuillDispatch::StartProxy);
    c.method("StopProxy", &QuillDispatch::StopProxy);
    c.method("IsProxyRunning", &QuillDispatch::IsProxyRunning);
    c.method("OpenUrl:", &QuillDispatch::OpenUrl);
    c.method("GetLastError", &QuillDispatch::GetLastError);
    c.method("SetLaunchAtLogin:", &QuillDispatch::SetLaunchAtLogin);
    c.method("IsLaunchAtLoginEnabled", &QuillDispatch::IsLaunchAtLoginEnabled);
    c.method("CheckUpdate", &QuillDispatch::CheckUpdate);
    c.method("GetLogFiles", &QuillDispatch::GetLogFiles);
    c.method("LogJSConsole:", &QuillDispatch::LogJSConsole);
    c.method("GetDeviceId", &QuillDispatch::GetDeviceId);
    c.method("SetAdGlobal::::", &QuillDispatch::SetAdGlobal);
    c.method("SetAdLocal:::", &QuillDispatch::SetAdLocal);
}

std::string QuillDispatch::GetVersion() {
    // Most calls clear the error first, so lastError_ belongs to the latest such call;
    // GetLogFiles, LogJSConsole, GetDeviceId and the two ad calls leave it as it was.
    lastError_.clear();
    return Bundle::main()->string("CFBundleShortVersionString").value_or("");
}

void QuillDispatch::SetPacString(std::optional<std::string> pac) {
    lastError_.clear();
    // Without a text nothing is sent to the app.
    if (pac) DispatchHost::shared().setPacString(*pac);
}

void QuillDispatch::SetProxyConfig(std::optional<std::string> config, std::int64_t port) {
    lastError_.clear();
    if (config) DispatchHost::shared().setProxyConfig(*config, port);
}

bool QuillDispatch::StartProxy() {
    lastError_.clear();
    const DispatchHost::StartResult result = DispatchHost::shared().startProxy();
    // Only a failed start sets the error: the app's text, or kEngineFailed when the app gave no
    // answer.
    if (!result.started) lastError_ = result.lastError;
    return result.started;
}

void QuillDispatch::StopProxy() {
    lastError_.clear();
    DispatchHost::shared().stopProxy();
}

bool QuillDispatch::IsProxyRunning() {
    lastError_.clear();
    return DispatchHost::shared().isProxyRunning();
}

void QuillDispatch::OpenUrl(const std::string& url) {
    lastError_.clear();
    // An invalid URL is never sent to the app, and it gets an error text of its own, distinct from
    // a failed open.
    if (!isValidURLText(url)) {
        lastError_ = kInvalidURL;
        return;
    }
    if (!DispatchHost::shared().openURL(url)) lastError_ = kOpenURLFailed;
}

void QuillDispatch::SetLaunchAtLogin(bool on) {
    lastError_.clear();
    DispatchHost::shared().setLaunchAtLogin(on);
}

bool QuillDispatch::IsLaunchAtLoginEnabled() {
    lastError_.clear();
    return DispatchHost::shared().isLaunchAtLoginEnabled();
}

void QuillDispatch::CheckUpdate() {
    lastError_.clear();
    DispatchHost::shared().checkUpdate();
}

// Builds an object keyed by each regular file's path relative to the log folder, e.g.
// "sub/app.log", whose value holds that file's bytes in an ArrayBuffer.
script::Value QuillDispatch::GetLogFiles() {
    auto controller = windowController();
    if (!controller) return {};
    const script::Context context = controller->jsContext();
    if (!context) return {};

    namespace fs = std::filesystem;
    const fs::path folder = Logger::logDirectoryPath();
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error), end;
    // A folder that cannot be opened yields the same empty value as a missing context.
    if (error) return {};
    std::vector<std::pair<std::string, script::Value>> recorded;
    for (; it != end; it.increment(error)) {
        // A failed step ends the walk, and the files read so far are still returned.
        if (error) break;
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) continue;
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A read error skips the file; an empty file still yields an empty buffer.
        if (in.bad()) continue;
        try {
            script::Value buffer = script::Value::adopt(makeArrayBuffer(context.get(), bytes));
            recorded.emplace_back(it->path().lexically_relative(folder).generic_string(), std::move(buffer));
        } catch (const JSError&) {
            // Left out, like an unreadable file.
        }
    }
    // With no files at all the page gets undefined, not an empty object.
    if (recorded.empty()) return script::Value::undefined(context);
    script::Value files = script::Value::object(context);
    for (const auto& [path, buffer] : recorded) files.setProperty(path, buffer);
    return files;
}

void QuillDispatch::LogJSConsole(const std::string& message) {
    // A missing or null message comes as the empty text: no line, in either sink.
    if (message.empty()) return;
    Logger::info(message);
}

std::string QuillDispatch::GetDeviceId() { return DispatchHost::shared().deviceIdentifier(); }

void QuillDispatch::SetAdGlobal(const std::string& tag, std::int64_t type, const std::string& extraInfo,
                                const std::string& cipher) {
    // A failed decrypt, or a text that is no valid config, ends the call quietly and the page
    // hears nothing.
    const std::optional<std::string> text = CryptoManager::shared().decrypt(cipher, type, extraInfo);
    if (!text) return;
    const Decoded<ReachableConfig> config = decodeJSON<ReachableConfig>(*text);
    if (!config) return;
    // The page first gets the route config, then one AdGlobal call for each server as its probe
    // answers; since all of them go through callPage, they reach the page in the order they were
    // posted.
    notifySetAdGlobal(tag, makeRouteConfig(config.value()));
    // The report procedure keeps this object until the list's last probe has
    // answered.
    auto self = shared_from_this();
    auto report = [self, tag](const ReachableReport& result) { self->notifyAdGlobal(tag, result); };
    // Each server is probed on its own; an empty list sends only the SetAdGlobal call.
    for (const auto& node : config.value().servers) ReachableHelper::test(node, report);
}

void QuillDispatch::SetAdLocal(std::int64_t type, const std::string& extraInfo, const std::string& cipher) {
    // Unlike SetAdGlobal, a failed decrypt is still passed on, and the page receives
    // SetAdLocal(undefined).
    notifySetAdLocal(CryptoManager::shared().decrypt(cipher, type, extraInfo));
}

void QuillDispatch::callPage(std::string text) {
    // The job holds the dispatcher until it runs, so a result still reaches the page as long as
    // the controller and its context exist by then.
    postToMainLoop([self = shared_from_this(), text = std::move(text)] { self->evaluateInPage(text); });
}

void QuillDispatch::evaluateInPage(const std::string& text) { evaluateIn(windowController(), text); }

void QuillDispatch::notifySetAdGlobal(const std::string& tag, const RouteConfig& config) {
    callPage(setAdGlobalScript(tag, config));
}

void QuillDispatch::notifyAdGlobal(const std::string& tag, const ReachableReport& report) {
    callPage(adGlobalScript(tag, report));
}

void QuillDispatch::notifySetAdLocal(const std::optional<std::string>& text) { callPage(setAdLocalScript(text)); }

// Escapes a tag for a single-quoted script string: backslash, quote, CR and LF get escapes, so
// e.g. it's becomes it\'s and cannot end the literal early.
std::string QuillDispatch::escapeTag(const std::string& tag) {
    std::string escaped;
    escaped.reserve(tag.size());
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const char c = tag[i];
        if (c == '\\' || c == '\'') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\xE2' && i + 2 < tag.size() && tag[i + 1] == '\x80' &&
                   (tag[i + 2] == '\xA8' || tag[i + 2] == '\xA9')) {
            escaped += tag[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string QuillDispatch::setAdGlobalScript(const std::string& tag, const RouteConfig& config) {
    return "QuillBridge.SetAdGlobal('" + escapeTag(tag) + "', " + expression(encodeJSON(config)) + ")";
}

std::string QuillDispatch::adGlobalScript(const std::string& tag, const ReachableReport& report) {
    return "QuillBridge.AdGlobal('" + escapeTag(tag) + "', " + expression(encodeJSON(report)) + ")";
}

std::string QuillDispatch::setAdLocalScript(const std::optional<std::string>& text) {
    // A failed decrypt reaches the page as undefined.
    if (!text) return "QuillBridge.SetAdLocal(undefined)";
    // Data, never code: whoever holds a ciphertext and its key must not run
    // script in the page. Its JSON value, or else the text itself as a string.
    nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    // Text that does not parse as JSON is sent as a JSON string, e.g. abc becomes "abc".
    if (value.is_discarded()) value = *text;
    // Quotes and control characters are escaped by dump, and invalid UTF-8 is replaced with U+FFFD
    // instead of throwing; non-ASCII text stays unescaped.
    return "QuillBridge.SetAdLocal(" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

void QuillDispatch::listenToApp() {
    // A function-local static is initialised once, even across threads, so the listener is
    // registered a single time however many dispatchers are created.
    static const bool listening = [] {
        link::LinkClient::shared().on([](const link::EvaluateInMainWindow& message) {
            // Never inside a script call: the evaluation waits for the main loop.
            postToMainLoop([message] { evaluateInMainWindow(message.controller, message.script); });
        });
        return true;
    }();
    (void)listening;
}

// The controller is looked up by its number; an unknown number, or a controller without a script
// context, means nothing is evaluated.
void evaluateInMainWindow(std::uint64_t mainController, const std::string& text) {
    evaluateIn(WindowControllerHandle::find(mainController), text);
}

QUILLON_REGISTER_COMMAND(QuillDispatch);

}  // namespace quillon
