#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestEnvironment.h"
#include "quillon/script/Context.h"
#include "shell/page/HostLink.h"
#include "shell/page/WebViewHandle.h"
#include "shell/page/WindowControllerHandle.h"

namespace quillon::test {

// The app side of the page's objects, in memory: answers the calls that a
// test gives answers for (the others with nothing), records every call, and
// delivers the app's reports as the link does.
class FakeHost {
public:
    using Handler = std::function<nlohmann::json(const nlohmann::json&)>;

    FakeHost() {
        HostLink::setTransport([this](const std::string& name, const nlohmann::json& arguments) {
            calls.emplace_back(name, arguments);
            auto it = handlers.find(name);
            return link::Result<nlohmann::json>::answered(it == handlers.end() ? nlohmann::json() : it->second(arguments));
        });
        HostLink::listen(page_);
    }
    ~FakeHost() { HostLink::setTransport(nullptr); }

    // The arguments of every call of one name, in order.
    std::vector<nlohmann::json> callsOf(const std::string& name) const {
        std::vector<nlohmann::json> found;
        for (const auto& [n, arguments] : calls)
            if (n == name) found.push_back(arguments);
        return found;
    }
    // A message of the app (window.event, app.event, menu.chosen).
    void report(const std::string& name, const nlohmann::json& message) { page_.receive(name, message.dump().c_str()); }

    std::map<std::string, Handler> handlers;
    std::vector<std::pair<std::string, nlohmann::json>> calls;

private:
    link::LinkClient page_;  // never connected: messages are handed over directly
};

// A page's main frame in a standalone context, with stand-ins for `document`
// and `window` that record the events they receive.
struct FakePage {
    FakePage() {
        context.evaluate(readFile(fixture("script/event_target.js")), "event_target.js");
        webView->setMainFrameContext(context);
    }
    void listen(const std::string& target, const std::string& type) {
        context.evaluate("listen(" + target + ", '" + type + "')");
    }
    nlohmann::json received() const { return context.get("received").toJSON(); }
    nlohmann::json eval(const std::string& code) const { return context.evaluate(code).value.toJSON(); }

    script::Context context = script::Context::create();
    std::shared_ptr<WebViewHandle> webView = std::make_shared<WebViewHandle>(11);
    std::shared_ptr<WindowControllerHandle> controller = std::make_shared<WindowControllerHandle>(5, webView);
};

}  // namespace quillon::test
