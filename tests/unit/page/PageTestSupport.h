/*
 * Builds one standalone page for tests: a web view and a window controller sharing one script
 * context, plus helpers that run script source in it.
 */
#pragma once

#include <memory>
#include <string>

#include <glib.h>

#include "TestEnvironment.h"
#include "quillon/script/Context.h"
#include "quillon/script/Value.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/WindowControllerHandle.h"

namespace quillon::test {

// A standalone page: a controller, its web view, one script context.
struct ScriptPage {
    std::shared_ptr<WebViewHandle> webView = std::make_shared<WebViewHandle>(1);
    // Both handles use id 1, and the controller holds the web view.
    std::shared_ptr<WindowControllerHandle> controller = std::make_shared<WindowControllerHandle>(1, webView);
    script::Context context = script::Context::create();

    // Installs the context in both handles, as main frame context and as controller context.
    ScriptPage() {
        webView->setMainFrameContext(context);
        controller->setJsContext(context);
    }
    script::Value run(const std::string& code) const {
        auto result = context.evaluate(code);
        // A script exception is recorded as a test failure but does not stop the test; the value
        // is still returned.
        if (result.exception) ADD_FAILURE() << code << ": " << result.exception->toString();
        return result.value;
    }
    std::string text(const std::string& code) const { return run(code).toString(); }
};

}  // namespace quillon::test
