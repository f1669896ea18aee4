#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/page/ReachableRecords.h"
#include "shell/page/Command.h"

namespace quillon {

// The application's own script object, one per script context (the "plugins"
// entry of the web configuration names its class). The page drives the proxy
// through it, reads version, logs and device identifier, and hands over
// encrypted server lists; later results go back as calls of the page's
// QuillBridge functions. Script methods never throw: failures show as empty
// results and, for StartProxy and OpenUrl, as the text of GetLastError().
class QuillDispatch : public Command, public std::enable_shared_from_this<QuillDispatch> {
public:
    static constexpr const char* kInvalidURL = "无效的网址";
    static constexpr const char* kOpenURLFailed = "打开网页失败";
    static constexpr const char* kProxyStoppedScript = "QuillBridge.ProxyStopped()";

    QuillDispatch();
    explicit QuillDispatch(const std::shared_ptr<WindowControllerHandle>& windowController);
    explicit QuillDispatch(script::Context context);

    static void describe(script::ClassBuilder<QuillDispatch>& c);

    std::string GetVersion();
    void SetPacString(std::optional<std::string> pac);
    void SetProxyConfig(std::optional<std::string> config, std::int64_t port);
    bool StartProxy();
    void StopProxy();
    bool IsProxyRunning();
    void OpenUrl(const std::string& url);
    std::string GetLastError() const { return lastError_; }
    void SetLaunchAtLogin(bool on);
    bool IsLaunchAtLoginEnabled();
    void CheckUpdate();
    script::Value GetLogFiles();
    void LogJSConsole(const std::string& message);
    std::string GetDeviceId();
    void SetAdGlobal(const std::string& tag, std::int64_t type, const std::string& extraInfo,
                     const std::string& cipher);
    void SetAdLocal(std::int64_t type, const std::string& extraInfo, const std::string& cipher);

    // Posts the text to the page's main loop; it is evaluated there, after the
    // current script call, in the controller's current script context.
    void callPage(std::string text);
    // Evaluates the text at once in the controller's current script context;
    // dropped when the controller or its context is gone.
    void evaluateInPage(const std::string& text);

    void notifySetAdGlobal(const std::string& tag, const RouteConfig& config);
    void notifyAdGlobal(const std::string& tag, const ReachableReport& report);
    void notifySetAdLocal(const std::optional<std::string>& text);

    // The page texts. Values go in as data: JSON, or a string literal for a
    // decrypted text that is no JSON.
    static std::string setAdGlobalScript(const std::string& tag, const RouteConfig& config);
    static std::string adGlobalScript(const std::string& tag, const ReachableReport& report);
    static std::string setAdLocalScript(const std::optional<std::string>& text);
    // The tag as the inside of a single-quoted script string.
    static std::string escapeTag(const std::string& tag);

    // Hears the app's "evaluate in the main window" messages on the link
    // (done once, when the first object is made).
    static void listenToApp();

private:
    std::string lastError_;
};

// Evaluates the text at once in the current script context of the controller
// that the app reports as its main window's; dropped when it is gone.
void evaluateInMainWindow(std::uint64_t mainController, const std::string& text);

}  // namespace quillon
