#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "TestEnvironment.h"

// The shipped web interface in the real web engine: it must keep its
// QuillBridge contract, and stay usable (no script errors) whether or not the
// application's dispatch object is there. The dispatch object is played by a
// script that records the calls.

using json = nlohmann::json;

namespace {

// Collects script errors before the page's own scripts run.
constexpr const char* kErrorTrap = R"(
  window.__errors = [];
  window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
)";

constexpr const char* kFakeDispatch = R"(
  window.__calls = [];
  window.__state = { running: false, lastError: '', failStart: '' };
  const record = (name, result) => (...args) => {
    window.__calls.push([name, ...args]);
    return typeof result === 'function' ? result(...args) : result;
  };
  window.Quill = {
    GetVersion: record('GetVersion', '9.8.7'),
    GetDeviceId: record('GetDeviceId', '0123456789ABCDEF01234567'),
    IsProxyRunning: record('IsProxyRunning', () => __state.running),
    StartProxy: record('StartProxy', () => {
      __state.lastError = __state.failStart;
      __state.running = !__state.failStart;
      return __state.running;
    }),
    StopProxy: record('StopProxy', () => { __state.running = false; }),
    GetLastError: record('GetLastError', () => __state.lastError),
    SetPacString: record('SetPacString'),
    SetProxyConfig: record('SetProxyConfig'),
    SetLaunchAtLogin: record('SetLaunchAtLogin'),
    IsLaunchAtLoginEnabled: record('IsLaunchAtLoginEnabled', false),
    CheckUpdate: record('CheckUpdate'),
    LogJSConsole: record('LogJSConsole'),
    GetLogFiles: record('GetLogFiles', () => ({ 'Quillon.log': new TextEncoder().encode('第一行\n').buffer })),
    SetAdGlobal: record('SetAdGlobal'),
    SetAdLocal: record('SetAdLocal'),
    OpenUrl: record('OpenUrl'),
  };
)";

void spinFor(std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

class Page {
public:
    explicit Page(const std::string& userScript) {
        context_ = webkit_web_context_new_ephemeral();
        content_ = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             content_, nullptr));
        window_ = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window_), 960, 640);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                         }),
                         &loaded_);
        std::string uri = "file://" + std::string(QUILLON_SOURCE_DIR) + "/resources/public/index.html";
        webkit_web_view_load_uri(view_, uri.c_str());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!loaded_ && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    }

    ~Page() {
        // The engine's process would otherwise outlive the test by seconds.
        webkit_web_view_terminate_web_process(view_);
        gtk_widget_destroy(window_);
        g_object_unref(content_);
        g_object_unref(context_);
    }

    bool loaded() const { return loaded_; }

    // Runs the body as a function in the page and returns its JSON-able result.
    json run(const std::string& body) {
        struct Result {
            bool done = false;
            std::string text;
        } result;
        std::string script = "JSON.stringify((() => {" + body + "})() ?? null)";
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* res, gpointer data) {
                auto* out = static_cast<Result*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    out->text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    out->text = std::string("\"script error: ") + error->message + "\"";
                    g_error_free(error);
                }
                out->done = true;
            },
            &result);
        while (!result.done) g_main_context_iteration(nullptr, TRUE);
        return json::parse(result.text, nullptr, false);
    }

    // Lets the page's timers and posted work run.
    void settle() { spinFor(std::chrono::milliseconds(300)); }

private:
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    bool loaded_ = false;
};

// A temporary HOME for the engine's processes, without a shader cache that
// would outlive the test's folders and without the accessibility bus.
struct PageEnvironment : quillon::test::TempEnvironment {
    PageEnvironment() {
        setVariable("MESA_SHADER_CACHE_DISABLE", "true");
        setVariable("NO_AT_BRIDGE", "1");
    }
};

bool haveDisplay() { return gtk_init_check(nullptr, nullptr); }

}  // namespace

TEST(WebInterface, WithoutTheDispatchObjectItSaysSoAndThrowsNothing) {
    PageEnvironment env;
    if (!haveDisplay()) GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)";
    Page page(kErrorTrap);
    ASSERT_TRUE(page.loaded());
    page.settle();

    EXPECT_EQ(page.run(R"(
        return ['ProxyStopped', 'SetAdGlobal', 'AdGlobal', 'SetAdLocal'].map((f) => typeof QuillBridge[f]);
    )"), json({"function", "function", "function", "function"}));
    EXPECT_EQ(page.run("return document.getElementById('native-missing').hidden;"), false);
    EXPECT_EQ(page.run("return document.getElementById('start-button').disabled;"), true);

    // The application may call with undefined values; clicks on every page must not fail either.
    page.run(R"(
        QuillBridge.SetAdGlobal('t', undefined);
        QuillBridge.AdGlobal('t', undefined);
        QuillBridge.SetAdLocal(undefined);
        QuillBridge.ProxyStopped();
        document.querySelectorAll('.nav-item').forEach((item) => item.click());
    )");
    page.settle();
    EXPECT_EQ(page.run("return window.__errors;"), json::array());
}

TEST(WebInterface, DrivesTheDispatchObjectAndShowsWhatComesBack) {
    PageEnvironment env;
    if (!haveDisplay()) GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)";
    Page page(std::string(kErrorTrap) + kFakeDispatch);
    ASSERT_TRUE(page.loaded());
    page.settle();
    EXPECT_EQ(page.run("return document.getElementById('native-missing').hidden;"), true);
    EXPECT_EQ(page.run("return document.getElementById('about-device').textContent;"), "0123456789ABCDEF01234567");

    // Saving the configuration hands both texts and the port over.
    page.run(R"(
        document.querySelector('[data-page=config]').click();
        document.getElementById('config-port').value = '1087';
        document.getElementById('config-text').value = 'engine: on';
        document.getElementById('pac-text').value = 'function FindProxyForURL() { return "DIRECT"; }';
        document.getElementById('mode-auto').checked = true;
        document.getElementById('config-form').requestSubmit();
    )");
    EXPECT_EQ(page.run("return __calls.filter((c) => c[0].startsWith('SetP'));"),
              json::parse(R"([["SetPacString", "function FindProxyForURL() { return \"DIRECT\"; }"],
                              ["SetProxyConfig", "engine: on", 1087]])"));

    // A failed start shows the application's reason; an unrequested stop is announced.
    page.run("__state.failStart = '服务已经启动'; document.getElementById('start-button').click();");
    page.settle();
    EXPECT_EQ(page.run("return document.getElementById('start-error-text').textContent;"), "启动失败：服务已经启动");
    // No line of the log is this start's.
    EXPECT_EQ(page.run("return document.getElementById('start-error-log').hidden;"), true);
    page.run("__state.failStart = ''; document.getElementById('start-button').click();");
    page.settle();
    EXPECT_EQ(page.run("return document.getElementById('start-error').hidden;"), true);
    EXPECT_EQ(page.run("return document.getElementById('nav-status').textContent;"), "运行中");
    page.run("QuillBridge.ProxyStopped();");
    EXPECT_EQ(page.run("return document.getElementById('stopped-banner').hidden;"), false);
    EXPECT_EQ(page.run("return document.getElementById('state-title').textContent;"), "服务已意外停止");

    // The import form passes the key source as a number, under a tag of its own.
    page.run(R"(
        document.getElementById('list-tag').value = "it's";
        document.getElementById('list-type').value = '2';
        document.getElementById('list-extra').value = 'abcd';
        document.getElementById('list-cipher').value = '00ff';
        document.getElementById('list-form').requestSubmit();
    )");
    const json imported = page.run("return __calls.filter((c) => c[0].startsWith('SetAd'));");
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0][0], "SetAdGlobal");
    EXPECT_EQ(imported[0].at(2), 2);
    EXPECT_EQ(imported[0].at(3), "abcd");
    EXPECT_EQ(imported[0].at(4), "00ff");

    // The list: announced hosts, then reports by name; reports of other tags
    // are dropped, and a server of a protocol that is never probed waits for none.
    page.run(R"(
        const tag = __calls.find((c) => c[0] === 'SetAdGlobal')[1];
        QuillBridge.SetAdGlobal(tag, {route: {name: 'asia', title: '亚洲'}, servers: [
            {name: 'hk', title: 'hk.example.net'}, {name: 'jp', title: 'jp.example.net'},
            {name: 'sg', title: 'sg.example.net'},
            {name: 'tw', title: 'tw.example.net', protocol: 'socks5', port: 1080, status: 'OK'}]});
        QuillBridge.AdGlobal(tag, {name: 'jp', title: '东京', status: 'BLOCK'});
        QuillBridge.AdGlobal(tag, {name: 'hk', title: '香港', status: 'OK'});
        QuillBridge.AdGlobal("it's", {name: 'sg', title: '新加坡', status: 'OK'});
    )");
    page.settle();  // reports are shown a frame later
    EXPECT_EQ(page.run(R"(
        return [...document.querySelectorAll('#route-lists tr')].slice(1)
            .map((row) => [...row.cells].map((cell) => cell.textContent));
    )"), json::parse(R"([["香港（hk）", "hk.example.net", "可用"], ["东京（jp）", "jp.example.net", "拥堵"],
                         ["sg", "sg.example.net", "检测中…"], ["tw", "socks5://tw.example.net:1080", "未检测"]])"));
    EXPECT_EQ(page.run("return document.querySelector('.route-head .muted').textContent;"), "asia · it's");

    page.run("QuillBridge.SetAdLocal({greeting: '你好'});");
    EXPECT_EQ(page.run("return document.getElementById('local-result').textContent;"),
              "解密结果：{\n  \"greeting\": \"你好\"\n}");

    // Logs are shown as text.
    page.run("document.querySelector('[data-page=logs]').click();");
    EXPECT_EQ(page.run("return document.getElementById('log-text').textContent;"), "第一行\n");

    EXPECT_EQ(page.run("return window.__errors;"), json::array());
}

// The page keeps its settings in the application's defaults; the
// configuration that earlier versions kept in local storage moves there once.
TEST(WebInterface, KeepsItsSettingsInTheDefaultsAndMovesThoseOfLocalStorage) {
    PageEnvironment env;
    if (!haveDisplay()) GTEST_SKIP() << "needs a display (scripts/test runs the tests under Xvfb)";
    Page page(std::string(kErrorTrap) + kFakeDispatch + R"(
        localStorage.setItem('quillon.port', '1087');
        localStorage.setItem('quillon.engineConfig', 'engine: old');
        localStorage.setItem('quillon.pac', '');
        window.__defaults = { 'quillon.pac': 'function FindProxyForURL() {}' };
        window.QuillDefaults = {
          get: (key, type) => (type === 'string' && key in __defaults ? __defaults[key] : undefined),
          set: (key, value, type) => { __defaults[key] = value; },
          remove: (key) => { delete __defaults[key]; },
        };
    )");
    ASSERT_TRUE(page.loaded());
    page.settle();
    // What the defaults held already stays; the rest comes over; local storage is emptied.
    EXPECT_EQ(page.run("return __defaults;"),
              json({{"quillon.port", "1087"}, {"quillon.engineConfig", "engine: old"},
                    {"quillon.pac", "function FindProxyForURL() {}"}}));
    EXPECT_EQ(page.run("return Object.keys(localStorage).filter((k) => k.startsWith('quillon.'));"), json::array());
    EXPECT_EQ(page.run("return document.getElementById('fact-port').textContent;"), "1087");
    EXPECT_EQ(page.run("return __calls.filter((c) => c[0] === 'SetProxyConfig');"),
              json::parse(R"([["SetProxyConfig", "engine: old", 1087]])"));

    // The key source chosen goes there too.
    page.run(R"(
        document.getElementById('list-type').value = '2';
        document.getElementById('list-type').dispatchEvent(new Event('change'));
    )");
    EXPECT_EQ(page.run("return __defaults['quillon.listType'];"), "2");
    EXPECT_EQ(page.run("return window.__errors;"), json::array());
}
