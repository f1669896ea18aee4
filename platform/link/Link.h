#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillon::link {

// The link between the two processes: one Unix socket per page process, in a
// folder of the user's runtime folder that only the user may enter. Each
// frame carries its length first. Page to app: calls that block the page's
// calling thread until the app answers (the page reads the answer itself),
// and sends that are not answered. App to page: messages only; the app
// never waits for a page process. Only a page process that presents a secret
// that the app issued for it is let in.
//
// Calls and messages carry a name and JSON arguments; both ends keep coarse
// operations, since a call costs a round trip.

// The most that one call, answer or message may carry (its name and its
// arguments' JSON text). A frame's length is checked against it before
// anything is kept of the frame.
inline constexpr std::size_t kMaximumMessageSize = 64u << 20;

// A call or message that cannot fit; nothing was sent.
class MessageTooLarge : public std::length_error {
public:
    using std::length_error::length_error;
};

// A page process's connection as the app knows it; never reused within a
// run, so that what is kept for a connection that went reaches no other.
enum class Peer : std::uint64_t { none = 0 };

// A call's answer that its handler gives later, so that slow work never runs
// on the app's main loop. Move-only; the first answer or refusal counts and
// later ones are ignored. Dropped unanswered, it refuses the call, so a page
// never waits for an answer that nobody will give. Used on the main context
// that answers calls; an answer for a connection that has gone is dropped.
class Reply {
public:
    // Where the answer's text goes: true with the result's JSON text, or false
    // with the error's text.
    using Sink = std::function<void(bool ok, std::string text)>;

    Reply() = default;
    Reply(Peer peer, Sink sink) : peer_(peer), sink_(std::move(sink)) {}
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void answer(const nlohmann::json& result);
    void refuse(const std::string& reason);
    // Whether it is still to be answered.
    bool pending() const { return static_cast<bool>(sink_); }
    // The page process's connection that asked.
    Peer peer() const { return peer_; }

private:
    Peer peer_ = Peer::none;
    Sink sink_;
};

// The app side: listens on a socket in the user's runtime folder and answers
// calls on the main context that started it, from that context's loop (no
// thread of its own). Used on that context's thread only, but for
// issueToken().
class LinkServer {
public:
    using Peer = link::Peer;
    using Handler = std::function<nlohmann::json(const nlohmann::json& arguments)>;
    // A handler that answers later, through the reply it keeps.
    using DeferredHandler = std::function<void(const nlohmann::json& arguments, Reply reply)>;

    LinkServer();
    ~LinkServer();
    LinkServer(const LinkServer&) = delete;
    LinkServer& operator=(const LinkServer&) = delete;

    // Starts listening in <runtime folder>/<name> (made 0700); false when that
    // fails.
    bool start(const std::string& name);
    // Tells every page process that the link closes, closes every connection
    // and removes the socket (and its folder when nothing else is in it).
    void stop();
    // The address that a page process connects to (empty before start()).
    const std::string& address() const;
    // A new secret (random, 256 bits, as hex text) that lets one page
    // process in once; a connection that presents no issued secret is
    // closed and logged. Only the latest few unused secrets are kept. Any
    // thread.
    std::string issueToken();

    // The answer to the calls of one name; a call of another name, a handler
    // that throws (arguments that it cannot read: BadArguments), or an answer
    // too large for the link gets an error reply.
    void handle(const std::string& name, Handler handler);
    // The same for a call whose answer may come later. A handler that throws
    // before it has answered refuses the call.
    void handleLater(const std::string& name, DeferredHandler handler);

    // A message to every connected page process, or to one; never waits (what
    // a page process does not read yet waits in the app, up to a bound past
    // which its connection is closed). A message too large for the link is
    // dropped with a log line.
    void post(const std::string& name, const nlohmann::json& arguments);
    void postTo(Peer peer, const std::string& name, const nlohmann::json& arguments);

    // What a call of that name with that argument text from that peer is
    // answered: the result's JSON text, or the error's text. The link's own
    // dispatch, open for tests and fuzzing without a socket.
    struct Answer {
        bool ok = false;
        std::string text;
    };
    Answer answer(const std::string& name, const char* argumentsText, Peer peer);
    // The same for any call, answered now or later through done.
    void answerLater(const std::string& name, const char* argumentsText, Peer peer,
                     std::function<void(Answer)> done);
    // The names of the calls answered.
    std::vector<std::string> names() const;
    // The peer whose call is being answered; none outside a handler.
    Peer currentPeer() const;
    // Runs when a page process's connection closes (it ended, crashed or was
    // closed for a broken frame).
    void onPeerClosed(std::function<void(Peer)> handler);

    std::size_t connectionCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The page side: one connection per page process. Calls are written and
// their answers read on the calling thread (one call at a time; a second
// thread waits); messages of the app are handed to their handlers on the
// main context of the thread that connected, also those read while a call
// waited. A lost connection is not made again: the link is down from then
// on, the loss is logged once and the handler of the loss runs.
class LinkClient {
public:
    using MessageHandler = std::function<void(const nlohmann::json& arguments)>;

    LinkClient();
    ~LinkClient();
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;

    // Connects to the app and presents the secret; true once the app let it
    // in. Messages are heard on the calling thread's default main context.
    bool connect(const std::string& address, const std::string& token);
    bool connected() const;

    // A call that waits for the app's answer, however long the app takes;
    // null when the link is down or the app reported an error.
    // MessageTooLarge when the call or its answer cannot fit the link.
    nlohmann::json call(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object());
    // A call that does not wait (its order among the calls is kept);
    // MessageTooLarge as for call().
    void send(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object());
    // The handler of the app's messages of one name. A message that its
    // handler cannot read (it throws) is dropped with a log line.
    void on(const std::string& name, MessageHandler handler);
    // Hands a message of the app to its handler, as the link does; open for
    // tests and fuzzing without a socket.
    void receive(const std::string& name, const char* argumentsText);
    // What runs once when the connection is lost (not when it is closed
    // here), on the thread that found the loss, with its reason.
    void onLost(std::function<void(const std::string& reason)> handler);

    // The page process's connection.
    static LinkClient& shared();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillon::link
