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

// A call that cannot fit the link is refused before anything is sent, an
// answer that cannot fit is refused by the app, and the link carries on.
TEST(Link, MessagesTooLargeForTheLinkAreRefusedAndTheLinkSurvives) {
    test::TempEnvironment env;
    std::atomic<int> calls{0};
    AppEnd app([&](LinkServer& server) {
        server.handle("store", [&](const nlohmann::json&) -> nlohmann::json { return ++calls; });
        server.handle("huge", [](const nlohmann::json&) -> nlohmann::json { return std::string((64u << 20) + 1, 'x'); });
    });
    LinkClient client;
    ASSERT_TRUE(client.connect(app.address()));
    // JSON escaping counts: 40 MiB of quotes take 80 MiB.
    const std::string quotes((40u << 20), '"');
    EXPECT_THROW(client.call("store", {{"text", quotes}}), std::length_error);
    EXPECT_THROW(client.send("store", {{"text", quotes}}), std::length_error);
    EXPECT_THROW(client.call("huge"), std::length_error);
    EXPECT_EQ(client.call("store", {{"text", std::string(1u << 20, 'a')}}), 1);
    EXPECT_EQ(calls.load(), 1);  // the refused calls never reached the app
}

// Lost for another reason, the page's connection comes back by itself, with
// its messages, and calls go on.
TEST(Link, ALostConnectionIsMadeAgain) {
    test::TempEnvironment env;
    AppEnd app([&](LinkServer& server) {
        server.handle("ping", [](const nlohmann::json&) -> nlohmann::json { return true; });
        // Closes the caller's connection, as the app does on a message it cannot read.
        server.handle("drop", [&server](const nlohmann::json&) -> nlohmann::json {
            g_dbus_connection_close(G_DBUS_CONNECTION(const_cast<void*>(server.currentPeer())), nullptr, nullptr, nullptr);
            return nullptr;
        });
    });
    LinkClient client;
    ASSERT_TRUE(client.connect(app.address()));
    std::vector<nlohmann::json> heard;
    client.on("event", [&](const nlohmann::json& a) { heard.push_back(a); });
    EXPECT_EQ(client.call("ping"), true);
    client.call("drop");
    // The next call finds the link again, whether or not the loss was heard yet.
    EXPECT_EQ(client.call("ping"), true);
    test::spinFor(200);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.call("ping"), true);
    app.post("event", {{"n", 1}});
    EXPECT_TRUE(test::spinUntil([&] { return heard.size() == 1; }));
}

// The page waits for the app's real answer however long it takes (a helper
// tool or an administrator prompt), well past D-Bus's default of 25 s.
TEST(Link, ASlowAnswerIsWaitedFor) {
    test::TempEnvironment env;
    AppEnd app([](LinkServer& server) {
        server.handle("slow", [](const nlohmann::json&) -> nlohmann::json {
            g_usleep(26 * G_USEC_PER_SEC);
            return "done";
        });
    });
    LinkClient client;
    ASSERT_TRUE(client.connect(app.address()));
    EXPECT_EQ(client.call("slow"), "done");
}

TEST(Link, AnAnswerCanComeLaterAndAReplyDroppedUnansweredRefusesTheCall) {
    test::TempEnvironment env;
    AppEnd* self = nullptr;
    AppEnd app([&](LinkServer& server) {
        // Answered from a later turn of the app's loop, as slow work would be.
        server.handleLater("later", [&](const nlohmann::json& a, Reply reply) {
            auto kept = std::make_shared<Reply>(std::move(reply));
            const int x = a["x"].get<int>();
            self->invoke([kept, x] { kept->answer(x * 2); });
        });
        server.handleLater("dropped", [](const nlohmann::json&, Reply) {});
        server.handleLater("thrown", [](const nlohmann::json&, Reply) { throw std::runtime_error("no"); });
        server.handleLater("twice", [](const nlohmann::json&, Reply reply) {
            reply.answer(1);
            reply.answer(2);
            reply.refuse("late");
        });
    });
    self = &app;
    LinkClient client;
    ASSERT_TRUE(client.connect(app.address()));
    EXPECT_EQ(client.call("later", {{"x", 21}}), 42);
    EXPECT_TRUE(client.call("dropped").is_null());
    EXPECT_TRUE(client.call("thrown").is_null());
    EXPECT_EQ(client.call("twice"), 1);
}
