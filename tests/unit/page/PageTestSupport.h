#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <glib.h>

#include "quillon/script/Context.h"
#include "quillon/script/Value.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/WindowControllerHandle.h"

namespace quillon::test {

// Runs the main loop (where page callbacks land) until the condition holds.
inline bool spinUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {}
        g_usleep(2000);
    }
    return true;
}

// Runs the main loop for a while, for things that must not happen.
inline void spinFor(int milliseconds) {
    spinUntil([] { return false; }, milliseconds);
}

// A standalone page: a controller, its web view, one script context.
struct ScriptPage {
    std::shared_ptr<WebViewHandle> webView = std::make_shared<WebViewHandle>(1);
    std::shared_ptr<WindowControllerHandle> controller = std::make_shared<WindowControllerHandle>(1, webView);
    script::Context context = script::Context::create();

    ScriptPage() {
        webView->setMainFrameContext(context);
        controller->setJsContext(context);
    }
    script::Value run(const std::string& code) const {
        auto result = context.evaluate(code);
        if (result.exception) ADD_FAILURE() << code << ": " << result.exception->toString();
        return result.value;
    }
    std::string text(const std::string& code) const { return run(code).toString(); }
};

}  // namespace quillon::test
