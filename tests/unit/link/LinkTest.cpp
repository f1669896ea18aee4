#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "LinkAppEnd.h"
#include "TestEnvironment.h"
#include "platform/link/Link.h"
#include "platform/link/LinkLogSink.h"
#include "quillon/core/Logger.h"

using namespace quillon;
using namespace quillon::link;
using quillon::test::AppEnd;


TEST(Link, CallsReachTheAppAndReturnItsAnswer) {
    test::TempEnvironment env;
    std::atomic<int> sent{0};
    AppEnd app([&](LinkServer& server) {
        server.handle("add", [](const nlohmann::json& a) -> nlohmann::json { return a["x"].get<int>() + a["y"].get<int>(); });
        server.handle("fail", [](const nlohmann::json&) -> nlohmann::json { throw std::runtime_error("no"); });
        server.handle("note", [&](const nlohmann::json& a) -> nlohmann::json { sent += a.get<int>(); return nullptr; });
    });
    ASSERT_FALSE(app.address().empty());
    // The socket lies in a folder of the runtime folder that only the user may enter.
    EXPECT_NE(app.address().find(env.root().string()), std::string::npos);

    LinkClient client;
    ASSERT_TRUE(client.connect(app.address()));
    EXPECT_EQ(client.call("add", {{"x", 2}, {"y", 40}}), 42);
    // An unknown call, a failing handler and a malformed argument give null, not a hang.
    EXPECT_TRUE(client.call("missing").is_null());
    EXPECT_TRUE(client.call("fail").is_null());
    EXPECT_TRUE(client.call("add", {{"x", "text"}}).is_null());
    // Calls that do not wait keep their order before a later waiting call.
    client.send("note", 1);
    client.send("note", 2);
    EXPECT_EQ(client.call("add", {{"x", 0}, {"y", 0}}), 0);
    EXPECT_EQ(sent.load(), 3);
}

TEST(Link, MessagesReachThePageWithoutTheAppWaiting) {
    test::TempEnvironment env;
    AppEnd app([](LinkServer&) {});
    LinkClient client;
    ASSERT_TRUE(client.connect(app.address()));
    std::vector<nlohmann::json> heard;
    client.on("event", [&](const nlohmann::json& a) { heard.push_back(a); });
    client.call("sync");  // the app has seen the connection once a call came back
    app.post("event", {{"n", 1}});
    app.post("other", {{"n", 2}});
    app.post("event", {{"n", 3}});
    ASSERT_TRUE(test::waitUntil([&] {
        g_main_context_iteration(nullptr, FALSE);
        return heard.size() == 2;
    }));
    EXPECT_EQ(heard[0]["n"], 1);
    EXPECT_EQ(heard[1]["n"], 3);
}

TEST(Link, ClientWithoutAppAnswersNull) {
    LinkClient client;
    EXPECT_FALSE(client.connect("unix:path=/nonexistent/quillon-link"));
    EXPECT_TRUE(client.call("anything").is_null());
    client.send("anything");
}

TEST(Link, PageLogRecordsReachTheAppAndAnErrorWaitsForIt) {
    test::TempEnvironment env;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> received;
    AppEnd app([&](LinkServer& server) {
        server.handle("log", [&](const nlohmann::json& a) -> nlohmann::json {
            std::lock_guard lock(mutex);
            received.emplace_back(a["level"].get<int>(), a["message"].get<std::string>());
            return true;
        });
    });
    LinkClient client;
    ASSERT_TRUE(client.connect(app.address()));
    LogFacility facility;
    facility.replaceSinks({std::make_shared<LinkLogSink>(client)});
    auto record = [](int flag, std::string text) {
        LogRecord r;
        r.flag = flag;
        r.message = std::move(text);
        return r;
    };
    facility.log(record(Logger::Info, "first"), false);
    facility.log(record(Logger::Warning, "second"), false);
    facility.log(record(Logger::Error, "failed"), true);
    // The error came back only after the app had it, behind what came before.
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], std::make_pair(static_cast<int>(Logger::Info), std::string("first")));
    EXPECT_EQ(received[1].second, "second");
    EXPECT_EQ(received[2], std::make_pair(static_cast<int>(Logger::Error), std::string("failed")));
}
