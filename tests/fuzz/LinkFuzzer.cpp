// Feeds arbitrary messages to every receiver of the link: the app's answers
// to the page's calls and the page's handlers of the app's messages.
// Input: one byte choosing the receiver among the declared calls and
// messages, then either a JSON object built from the bytes (members named as
// the declarations name them, values of any type) or the raw bytes as the
// argument text.
// Needs a display (run it under xvfb-run): the app's menus are GTK menus.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <gtk/gtk.h>

#include "app/service/AppLinkHandlers.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/FakeShellServices.h"
#include "platform/fake/MemoryDefaultsStore.h"
#include "platform/Workspace.h"
#include "shell/page/HostLink.h"
#include "shell/page/LinkDefaultsStore.h"
#include "shell/page/LinkShellServices.h"

using namespace quillon;
using nlohmann::json;

namespace {

// Calls whose effect leaves this process (programs, windows, the proxy, the
// updater, the desktop's alerts, the end of the app) are left out here; the
// unit tests give each of them malformed arguments.
const std::set<std::string> kLeftOut = {
    "app.launch",           "app.openURL",        "dispatch.openUrl",  "window.open",
    "notifications.sheet",  "app.terminate",      "dispatch.startProxy", "dispatch.stopProxy",
    "dispatch.checkUpdate", "launchAtLogin.setEnabled",
};

// The declared calls and messages, with every key they declare.
struct Declared {
    std::vector<std::string> calls, messages, keys;
};
const Declared& declared() {
    static const Declared all = [] {
        Declared found;
        std::set<std::string> keys;
        for (const auto& declaration : link::declarations()) {
            if (declaration.direction == link::Direction::appToPage) found.messages.push_back(declaration.name);
            else if (!kLeftOut.count(declaration.name)) found.calls.push_back(declaration.name);
            for (const auto& argument : declaration.arguments) keys.insert(argument.key);
        }
        found.keys.assign(keys.begin(), keys.end());
        return found;
    }();
    return all;
}

const std::string& anyKey(FuzzedDataProvider& data) {
    const auto& keys = declared().keys;
    return keys[data.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
}

json anyValue(FuzzedDataProvider& data, int depth) {
    switch (data.ConsumeIntegralInRange(0, depth > 2 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return data.ConsumeBool();
    case 2: return data.ConsumeIntegral<std::int64_t>();
    case 3: return data.ConsumeIntegral<std::uint64_t>();
    case 4: return data.ConsumeFloatingPoint<double>();
    case 5: return data.ConsumeIntegralInRange<std::int64_t>(-2, 5000000010);
    case 6: return data.ConsumeRandomLengthString(64);
    case 7: {
        json array = json::array();
        for (int n = data.ConsumeIntegralInRange(0, 4); n > 0; --n) array.push_back(anyValue(data, depth + 1));
        return array;
    }
    default: {
        json object = json::object();
        for (int n = data.ConsumeIntegralInRange(0, 6); n > 0; --n)
            object[anyKey(data)] = anyValue(data, depth + 1);
        return object;
    }
    }
}

struct Receivers {
    link::LinkServer app;
    link::LinkClient page;  // never connected: messages are handed over directly
    std::shared_ptr<void> keep;
    std::shared_ptr<LinkDefaultsStore> pageDefaults;
};

Receivers& receivers() {
    static Receivers* instance = [] {
        auto* made = new Receivers();
        DefaultsStore::setStandard(std::make_shared<MemoryDefaultsStore>());
        NotificationCenter::setDefaultCenter(std::make_shared<FakeNotificationCenter>());
        Workspace::setShared(std::make_shared<ClosedWorkspace>());
        // The pasteboard, dock, panels and status area are the page's, over a
        // link that is down: the app's answers reach them and get nothing back.
        installLinkShellServices(made->page);
        made->keep = installAppLinkHandlers(made->app);
        made->pageDefaults = std::make_shared<LinkDefaultsStore>(made->page);
        HostLink::listen(made->page);
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/quillon-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    // Nothing of the user's is touched: every folder is a temporary one.
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        setenv(variable, folder, 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        fprintf(stderr, "fuzz-link needs a display: run it under xvfb-run\n");
        std::abort();
    }
    receivers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    Receivers& all = receivers();
    const bool toPage = data.ConsumeBool();
    const auto& names = toPage ? declared().messages : declared().calls;
    const std::string name = names[data.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)];
    std::string text;
    if (data.ConsumeBool()) {
        text = data.ConsumeRemainingBytesAsString();
    } else {
        json object = json::object();
        for (int n = data.ConsumeIntegralInRange(0, 8); n > 0; --n)
            object[anyKey(data)] = anyValue(data, 0);
        text = object.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (toPage)
        all.page.receive(name, text.c_str());
    else
        all.app.answer(name, text.c_str(), link::Peer{1});
    // What the handlers left for the main loop (timers, idle work) runs too.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    return 0;
}
