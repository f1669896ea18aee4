#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "LinkAppEnd.h"
#include "TestEnvironment.h"
#include "platform/link/Frame.h"
#include "platform/link/Link.h"
#include "platform/link/LinkLogSink.h"
#include "quillon/core/Logger.h"

using namespace quillon;
using namespace quillon::link;
using quillon::test::AppEnd;

// The largest allocation while watched: whether a text of a value's size was made.
namespace {
std::atomic<bool> watchingAllocations{false};
std::atomic<std::size_t> largestAllocation{0};
}  // namespace

// The pair is malloc and free on purpose; gcc cannot see that both are replaced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    if (watchingAllocations.load(std::memory_order_relaxed) && size > largestAllocation.load(std::memory_order_relaxed))
        largestAllocation = size;
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// A connection of the test's own to the app's socket, written and read frame
// by frame, as any process of the user could.
class RawConnection {
public:
    explicit RawConnection(const std::string& address) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, address.c_str(), sizeof where.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        // No read waits for ever: the app closes a silent connection within seconds.
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    void write(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void write(const frame::Frame& frame) { write(frame::encode(frame)); }
    // Whether the app closed the connection (false when it is still open
    // after the receive limit).
    bool closedByApp() {
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }
    int fd() const { return fd_; }
    // The next frame from the app; none once the app closed the connection.
    std::optional<frame::Frame> read() {
        for (;;) {
            if (auto frame = reader_.next()) return frame;
            char bytes[4096];
            const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
            if (n <= 0) return std::nullopt;
            reader_.append(bytes, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    frame::Reader reader_{frame::kMaximumBody};
};

// Calls declared for these tests as the link's own are declared.
struct TestAdd {
    QUILLON_LINK_CALL("test.add", int)
    int x = 0;
    int y = 0;
    QUILLON_LINK_FIELDS(x, y)
};
struct TestNote {
    QUILLON_LINK_CALL("test.note", NoResult)
    int n = 0;
    QUILLON_LINK_FIELDS(n)
};
struct TestLater {
    QUILLON_LINK_CALL("test.later", int)
    int x = 0;
    QUILLON_LINK_FIELDS(x)
};

frame::Frame hello(const std::string& token) {
    frame::Frame frame(frame::Kind::hello);
    frame.text = token;
    return frame;
}

// The refusals that the system log tells of: those logged in full and those
// counted.
std::size_t refusalsLogged(const test::SystemLogRecorder& log) {
    std::size_t count = log.matching("Refused a connection to the page link: ").size();
    for (const auto& line : log.matching("Refused ")) {
        unsigned long more = 0;
        if (std::sscanf(line.c_str(), "Refused %lu more connections to the page link", &more) == 1) count += more;
    }
    return count;
}

frame::Frame callFrame(const std::string& name, const std::string& arguments, std::uint32_t serial = 1) {
    frame::Frame frame(frame::Kind::call, serial);
    frame.name = name;
    frame.text = arguments;
    return frame;
}

}  // namespace

TEST(Link, CallsReachTheAppAndReturnItsAnswer) {
    test::TempEnvironment env;
    std::atomic<int> sent{0};
    AppEnd app([&](LinkServer& server) {
        server.handle([](const TestAdd& a, Peer) -> int { return a.x + a.y; });
        server.handle("fail", [](const nlohmann::json&, Peer) -> nlohmann::json { throw std::runtime_error("no"); });
        server.handle([&](const TestNote& a, Peer) { sent += a.n; return NoResult{}; });
    });
    ASSERT_FALSE(app.address().empty());
    // The socket lies in a folder of the runtime folder that only the user may enter.
    EXPECT_NE(app.address().find(env.root().string()), std::string::npos);
    EXPECT_EQ(test::fileMode(std::filesystem::path(app.address()).parent_path()), 0700);

    LinkClient client;
    ASSERT_TRUE(app.connect(client));
    const auto sum = client.call(TestAdd{2, 40});
    ASSERT_TRUE(sum.ok()) << sum.error();
    EXPECT_EQ(*sum, 42);
    // An unknown call, a failing handler and arguments that do not fit their
    // declaration are refused, with the reason, never a hang.
    EXPECT_TRUE(client.request("missing").refused());
    EXPECT_EQ(client.request("fail").error(), "no");
    const auto misfit = client.request("test.add", {{"x", "text"}, {"y", 1}});
    EXPECT_TRUE(misfit.refused());
    EXPECT_EQ(misfit.error(), "argument \"x\" has the wrong type");
    EXPECT_EQ(client.request("test.add", {{"x", 1}}).error(), "missing argument \"y\"");
    // Calls that do not wait keep their order before a later waiting call.
    client.send(TestNote{1});
    client.send(TestNote{2});
    EXPECT_EQ(client.call(TestAdd{0, 0}).value_or(-1), 0);
    EXPECT_EQ(sent.load(), 3);
    EXPECT_TRUE(client.connected());
}

// A handler hears which page process asked; the page tells a refusal from a
// link that is down.
TEST(Link, HandlersHearTheirPeerAndAPageTellsRefusedFromDown) {
    test::TempEnvironment env;
    auto app = std::make_unique<AppEnd>([](LinkServer& server) {
        server.handle([](const TestAdd&, Peer peer) { return static_cast<int>(peer); });
    });
    LinkClient first, second;
    ASSERT_TRUE(app->connect(first));
    ASSERT_TRUE(app->connect(second));
    const auto one = first.call(TestAdd{}), two = second.call(TestAdd{});
    ASSERT_TRUE(one && two);
    EXPECT_NE(*one, 0);
    EXPECT_NE(*one, *two);
    EXPECT_EQ(first.call(TestAdd{}).value_or(0), *one);
    EXPECT_EQ(first.call(TestNote{}).status(), CallStatus::refused);
    // The app ends: the link is down, not refused.
    app.reset();
    const auto after = first.call(TestAdd{});
    EXPECT_EQ(after.status(), CallStatus::down);
    EXPECT_FALSE(first.connected());
}

// A connection lost for another reason than the app's end is not made
// again: the loss is logged once and its handler runs once, and every later
// call answers at once that the link is down, without a word in the log.
TEST(Link, ALostLinkStaysDownAndIsLoggedOnce) {
    test::TempEnvironment env;
    test::SystemLogRecorder log;
    std::atomic<int> calls{0};
    AppEnd app([&](LinkServer& server) {
        server.handle([&](const TestAdd& a, Peer) {
            ++calls;
            return a.x;
        });
    });
    LinkClient client;
    ASSERT_TRUE(app.connect(client));
    std::vector<std::string> losses;
    client.onLost([&](const std::string& reason) { losses.push_back(reason); });
    ASSERT_EQ(client.call(TestAdd{1, 0}).value_or(0), 1);
    // The app's end of the connection breaks.
    app.breakConnections();
    ASSERT_TRUE(test::spinUntil([&] { return !losses.empty(); }));
    for (int n = 0; n < 1000; ++n) ASSERT_TRUE(client.call(TestAdd{n, 0}).down());
    client.send(TestNote{1});
    test::spinFor(100);
    EXPECT_EQ(losses.size(), 1u);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(log.matching("The link to the app was lost").size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(calls.load(), 1);
}

TEST(Link, MessagesReachThePageWithoutTheAppWaiting) {
    test::TempEnvironment env;
    AppEnd app([](LinkServer&) {});
    LinkClient client;
    ASSERT_TRUE(app.connect(client));
    std::vector<nlohmann::json> heard;
    client.on("event", [&](const nlohmann::json& a) { heard.push_back(a); });
    app.post("event", {{"n", 1}});
    app.post("other", {{"n", 2}});
    app.post("event", {{"n", 3}});
    ASSERT_TRUE(test::spinUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard[0]["n"], 1);
    EXPECT_EQ(heard[1]["n"], 3);
}

TEST(Link, ClientWithoutAppAnswersNull) {
    test::TempEnvironment env;
    LinkClient client;
    EXPECT_FALSE(client.connect((env.root() / "nonexistent").string(), "secret"));
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(client.request("anything").down());
    client.send("anything");
}

// Only a page process that presents a secret issued for it gets in, once: a
// connection without one, with a wrong one, with one already used, or that
// calls before presenting one is closed and logged, and reaches no handler.
TEST(Link, OnlyAConnectionWithAnIssuedSecretGetsIn) {
    test::TempEnvironment env;
    test::SystemLogRecorder log;
    std::atomic<int> reached{0};
    AppEnd app([&](LinkServer& server) {
        server.handle("pasteboard.set", [&](const nlohmann::json&, Peer) -> nlohmann::json { return ++reached; });
        server.setRefusalLogInterval(100);
    });
    const std::string used = app.issueToken();
    {
        RawConnection first(app.address());
        first.write(hello(used));
        ASSERT_EQ(first.read()->kind, frame::Kind::welcome);
        first.write(callFrame("pasteboard.set", "{}"));
        ASSERT_EQ(first.read()->text, "1");
    }
    std::string wrong = app.issueToken();
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    const std::vector<std::pair<std::string, std::vector<frame::Frame>>> intruders = {
        {"no secret", {}},
        {"a wrong secret", {hello(wrong)}},
        {"an empty secret", {hello("")}},
        {"a secret used before", {hello(used)}},
        {"a call first", {callFrame("pasteboard.set", "{}")}},
    };
    for (const auto& [what, frames] : intruders) {
        RawConnection intruder(app.address());
        ASSERT_TRUE(intruder.connected()) << what;
        for (const auto& frame : frames) intruder.write(frame);
        intruder.write(callFrame("pasteboard.set", "{}"));
        // Closed without an answer (the one without a secret when its time is up).
        EXPECT_FALSE(intruder.read()) << what;
    }
    // A hello longer than any secret is refused before it is read.
    RawConnection large(app.address());
    large.write(std::string("\xff\xff\xff\x0f", 4));
    EXPECT_FALSE(large.read());

    EXPECT_EQ(reached.load(), 1);
    // Every refusal is in the system log: the first in full, the rest counted.
    EXPECT_TRUE(test::waitUntil([&] { return refusalsLogged(log) == intruders.size() + 1; }))
        << ::testing::PrintToString(log.lines());
    // The page's own end still gets in with its secret.
    LinkClient client;
    ASSERT_TRUE(app.connect(client));
    EXPECT_EQ(*client.request("pasteboard.set"), 2);
}

TEST(Link, PageLogRecordsReachTheAppAndAnErrorWaitsForIt) {
    test::TempEnvironment env;
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> received;
    AppEnd app([&](LinkServer& server) {
        server.handle([&](const Log& a, Peer) {
            std::lock_guard lock(mutex);
            received.emplace_back(a.level, a.message);
            return true;
        });
    });
    LinkClient client;
    ASSERT_TRUE(app.connect(client));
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
// answer that cannot fit is refused by the app, and the link carries on. A
// frame that claims more than the link carries closes its connection before
// anything of it is kept.
TEST(Link, MessagesTooLargeForTheLinkAreRefusedAndTheLinkSurvives) {
    test::TempEnvironment env;
    std::atomic<int> calls{0};
    AppEnd app([&](LinkServer& server) {
        server.handle("store", [&](const nlohmann::json&, Peer) -> nlohmann::json { return ++calls; });
        server.handle("huge", [](const nlohmann::json&, Peer) -> nlohmann::json { return std::string((64u << 20) + 1, 'x'); });
    });
    LinkClient client;
    ASSERT_TRUE(app.connect(client));
    // JSON escaping counts: 40 MiB of quotes take 80 MiB.
    const std::string quotes((40u << 20), '"');
    EXPECT_THROW(client.request("store", {{"text", quotes}}), std::length_error);
    EXPECT_THROW(client.send("store", {{"text", quotes}}), std::length_error);
    EXPECT_THROW(client.request("huge"), std::length_error);
    EXPECT_EQ(*client.request("store", {{"text", std::string(1u << 20, 'a')}}), 1);
    EXPECT_EQ(calls.load(), 1);  // the refused calls never reached the app

    // A value plainly too large is refused before its JSON text is made
    // (which would keep the page waiting): no allocation of its size.
    const nlohmann::json huge = {{"text", std::string(kMaximumMessageSize, 'a')}};
    largestAllocation = 0;
    watchingAllocations = true;
    EXPECT_THROW(client.request("store", huge), MessageTooLarge);
    EXPECT_THROW(client.send("store", huge), MessageTooLarge);
    watchingAllocations = false;
    EXPECT_LT(largestAllocation.load(), std::size_t(1) << 20);

    RawConnection raw(app.address());
    raw.write(hello(app.issueToken()));
    ASSERT_EQ(raw.read()->kind, frame::Kind::welcome);
    raw.write(std::string("\x00\x00\x00\x7f", 4));  // 2 GiB to come
    EXPECT_FALSE(raw.read());
    EXPECT_EQ(*client.request("store"), 2);
}

// The page waits for the app's real answer however long it takes (a helper
// tool or an administrator prompt), past the time the app has to let it in.
TEST(Link, ASlowAnswerIsWaitedFor) {
    test::TempEnvironment env;
    AppEnd app([](LinkServer& server) {
        server.handle("slow", [](const nlohmann::json&, Peer) -> nlohmann::json {
            g_usleep(12 * G_USEC_PER_SEC);
            return "done";
        });
    });
    LinkClient client;
    ASSERT_TRUE(app.connect(client));
    EXPECT_EQ(*client.request("slow"), "done");
}

// The page blocks on its read while the app's loop goes on: an answer given
// from a later turn reaches it, and the app's messages that came meanwhile
// wait for the page's main context, after the call.
TEST(Link, AnAnswerCanComeLaterAndAReplyDroppedUnansweredRefusesTheCall) {
    test::TempEnvironment env;
    AppEnd* self = nullptr;
    LinkServer* server = nullptr;
    AppEnd app([&](LinkServer& s) {
        server = &s;
        // Answered from a later turn of the app's loop, as slow work would be.
        s.handleLater([&](const TestLater& a, Reply reply) {
            auto kept = std::make_shared<Reply>(std::move(reply));
            const int x = a.x;
            server->postTo(kept->peer(), "during", {{"x", x}});
            self->invoke([kept, x] { kept->answer(x * 2); });
        });
        s.handleLater("dropped", [](const nlohmann::json&, Reply) {});
        s.handleLater("thrown", [](const nlohmann::json&, Reply) { throw std::runtime_error("no"); });
        s.handleLater("twice", [](const nlohmann::json&, Reply reply) {
            reply.answer(1);
            reply.answer(2);
            reply.refuse("late");
        });
    });
    self = &app;
    LinkClient client;
    ASSERT_TRUE(app.connect(client));
    std::vector<int> heard;
    client.on("during", [&](const nlohmann::json& a) { heard.push_back(a["x"].get<int>()); });
    EXPECT_EQ(client.call(TestLater{21}).value_or(0), 42);
    EXPECT_EQ(client.call(TestLater{5}).value_or(0), 10);
    // Arguments that do not fit are refused before the handler gets a reply.
    EXPECT_EQ(client.request("test.later", {{"x", "21"}}).error(), "argument \"x\" has the wrong type");
    EXPECT_TRUE(heard.empty());
    ASSERT_TRUE(test::spinUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<int>{21, 5}));
    EXPECT_EQ(client.request("dropped").error(), "the call was not answered");
    EXPECT_TRUE(client.request("thrown").refused());
    EXPECT_EQ(*client.request("twice"), 1);
}

// Calls from two threads (the page's main thread and its log's) while the
// app sends messages: each call gets its own answer and the messages arrive
// whole and in order on the main context.
TEST(Link, CallsFromTwoThreadsAndMessagesKeepApart) {
    test::TempEnvironment env;
    LinkServer* server = nullptr;
    AppEnd app([&](LinkServer& s) {
        server = &s;
        s.handle([&](const TestAdd& a, Peer) {
            server->post("tick", {{"n", a.x}, {"pad", std::string(3000, 'p')}});
            return a.x;
        });
    });
    LinkClient client;
    ASSERT_TRUE(app.connect(client));
    std::vector<int> ticks;
    client.on("tick", [&](const nlohmann::json& a) { ticks.push_back(a["n"].get<int>()); });
    std::atomic<int> wrong{0};
    std::thread other([&] {
        for (int n = 1000; n < 1300; ++n)
            if (client.call(TestAdd{n, 0}).value_or(-1) != n) ++wrong;
    });
    for (int n = 0; n < 300; ++n) {
        if (client.call(TestAdd{n, 0}).value_or(-1) != n) ++wrong;
        g_main_context_iteration(nullptr, FALSE);
    }
    other.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(test::spinUntil([&] { return ticks.size() == 600; })) << ticks.size();
    // Each thread's messages in the order of its calls.
    std::vector<int> mine, theirs;
    for (int n : ticks) (n < 1000 ? mine : theirs).push_back(n);
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_TRUE(std::is_sorted(theirs.begin(), theirs.end()));
    EXPECT_EQ(mine.size(), 300u);
}

// A flood of connections that never present a secret holds no more than a
// few descriptors of the app: the oldest waiting ones are closed for the
// newer, a page process that presents its secret with its connection still
// gets in at once, and the flood is one line in the system log and then a
// count, not a line per connection.
TEST(Link, AFloodOfSilentConnectionsHoldsOnlyAFewAndThePageStillGetsIn) {
    test::TempEnvironment env;
    test::SystemLogRecorder log;
    LinkServer* server = nullptr;
    AppEnd app([&](LinkServer& s) { server = &s; });
    constexpr std::size_t kSilent = 12;
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (std::size_t i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<RawConnection>(app.address()));
        ASSERT_TRUE(silent.back()->connected());
    }
    RawConnection page(app.address());
    page.write(hello(app.issueToken()));
    auto welcome = page.read();
    ASSERT_TRUE(welcome && welcome->kind == frame::Kind::welcome) << "the page was not let in";
    // The app took the connections in the order they came: all of them by now.
    std::promise<std::size_t> held;
    app.invoke([&] { held.set_value(server->connectionCount()); });
    auto count = held.get_future();
    ASSERT_EQ(count.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the app's loop did not answer";
    EXPECT_LE(count.get(), 4u + 1u);
    for (std::size_t i = 0; i < kSilent - 4; ++i) EXPECT_TRUE(silent[i]->closedByApp()) << "connection " << i;
    // Within the minute, the rest of the refusals are only counted.
    EXPECT_EQ(log.matching("Refused ").size(), 1u) << ::testing::PrintToString(log.lines());
}

// Out of descriptors, the app leaves its listening socket alone for a while
// instead of polling it again at once (its loop would spin), and takes the
// waiting connection once descriptors are back.
TEST(Link, OutOfDescriptorsTheAppPausesAcceptingAndCarriesOnAfterwards) {
    test::TempEnvironment env;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        LinkServer server;
        ASSERT_TRUE(server.start("quillon-test"));
        RawConnection page(server.address());
        ASSERT_TRUE(page.connected());
        page.write(hello(server.issueToken()));

        // Only a few descriptors more than are open, and those taken.
        rlimit original{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
        std::size_t open = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
        rlimit lowered = original;
        lowered.rlim_cur = std::min<rlim_t>(original.rlim_cur, open + 16);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        ASSERT_EQ(errno, EMFILE);

        bool idle = false;
        for (int turn = 0; turn < 1000 && !idle; ++turn) idle = !g_main_context_iteration(context, FALSE);
        for (const int fd : taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &original);
        EXPECT_TRUE(idle) << "the loop kept polling the listening socket";

        pollfd answer{page.fd(), POLLIN, 0};
        const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (::poll(&answer, 1, 0) == 0 && g_get_monotonic_time() < until) g_main_context_iteration(context, TRUE);
        auto welcome = page.read();
        EXPECT_TRUE(welcome && welcome->kind == frame::Kind::welcome) << "the waiting page was not let in";
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// The server and its replies belong to the thread of the context that
// answers calls: used from another thread, they end the process with the
// function's name rather than race.
TEST(LinkDeathTest, TheServerAndItsRepliesAreUsedOnTheirThreadOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempEnvironment env;
    EXPECT_DEATH(
        {
            LinkServer server;
            server.handle("ping", [](const nlohmann::json&, Peer) -> nlohmann::json { return true; });
            std::thread([&] { server.post("tick", nlohmann::json::object()); }).join();
        },
        "LinkServer::post called on a thread that does not own it");
    EXPECT_DEATH(
        {
            LinkServer server;
            std::optional<Reply> kept;
            server.handleLater("later", [&](const nlohmann::json&, Reply reply) { kept = std::move(reply); });
            server.answerLater("later", "{}", Peer::none, [](LinkServer::Answer) {});
            std::thread([&] { kept->answer(1); }).join();
        },
        "Reply::answer called on a thread that does not own it");
}
