#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

namespace quillon::link {

// The link between the two processes: a private peer-to-peer D-Bus connection.
// Page to app: calls that block the page until the app answers. App to page:
// messages only; the app never waits for a page process.
//
// Calls and messages carry a name and JSON arguments; both ends keep coarse
// operations, since a call costs a round trip.

// The most that one call, reply or message may carry (its name and its
// arguments' JSON text): well under D-Bus's own limit of 128 MiB, past which
// the receiving end closes the connection.
inline constexpr std::size_t kMaximumMessageSize = 64u << 20;

// A call or message that cannot fit; nothing was sent.
class MessageTooLarge : public std::length_error {
public:
    using std::length_error::length_error;
};

// A call's answer that its handler gives later, so that slow work never runs
// on the app's main loop. Move-only; the first answer or refusal counts and
// later ones are ignored. Dropped unanswered, it refuses the call, so a page
// never waits for an answer that nobody will give. Used on the main context
// that answers calls.
class Reply {
public:
    using Peer = const void*;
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
    Peer peer_ = nullptr;
    Sink sink_;
};

// The app side: listens on a socket in the user's runtime folder and answers
// calls on the main context that started it.
class LinkServer {
public:
    using Handler = std::function<nlohmann::json(const nlohmann::json& arguments)>;
    // A handler that answers later, through the reply it keeps.
    using DeferredHandler = std::function<void(const nlohmann::json& arguments, Reply reply)>;

    LinkServer();
    ~LinkServer();
    LinkServer(const LinkServer&) = delete;
    LinkServer& operator=(const LinkServer&) = delete;

    // Starts listening in <runtime folder>/<name>; false when that fails.
    bool start(const std::string& name);
    // Closes every connection and removes the socket (and its folder when
    // nothing else is in it).
    void stop();
    // The address that a page process connects to (empty before start()).
    const std::string& address() const { return address_; }

    // The answer to the calls of one name; a call of another name, a handler
    // that throws (arguments that it cannot read: BadArguments), or an answer
    // too large for the link gets an error reply.
    void handle(const std::string& name, Handler handler);
    // The same for a call whose answer may come later. A handler that throws
    // before it has answered refuses the call.
    void handleLater(const std::string& name, DeferredHandler handler);

    // A page process's connection, for what the app keeps on its behalf.
    using Peer = const void*;

    // A message to every connected page process, or to one; never waits. A
    // message too large for the link is dropped with a log line.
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
    Peer currentPeer() const { return currentPeer_; }
    // Runs when a page process's connection closes (it ended or crashed).
    void onPeerClosed(std::function<void(Peer)> handler) { peerClosedHandlers_.push_back(std::move(handler)); }

    std::size_t connectionCount() const { return connections_.size(); }

private:
    static gboolean onNewConnection(GDBusServer*, GDBusConnection* connection, gpointer self);
    static void onClosed(GDBusConnection* connection, gboolean, GError*, gpointer self);
    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    GDBusServer* server_ = nullptr;
    GDBusAuthObserver* observer_ = nullptr;
    std::string address_;
    std::string socketPath_;
    std::string folder_;
    std::map<std::string, DeferredHandler> handlers_;
    std::vector<GDBusConnection*> connections_;
    Peer currentPeer_ = nullptr;
    std::vector<std::function<void(Peer)>> peerClosedHandlers_;
};

// The page side: one connection per page process. When the connection is
// lost (the page process did not close it), it connects again to the same
// address and logs that; what the app kept for the old connection is gone.
class LinkClient {
public:
    using MessageHandler = std::function<void(const nlohmann::json& arguments)>;

    LinkClient() = default;
    ~LinkClient();
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;

    // Connects to the app; messages are heard on the calling thread's
    // default main context.
    bool connect(const std::string& address);
    bool connected();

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

    // The page process's connection.
    static LinkClient& shared();

private:
    static void onMessage(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self);
    static void onClosed(GDBusConnection* connection, gboolean remotePeerVanished, GError* error, gpointer self);
    bool open();
    void release();
    // The open connection (a reference of the caller's own), connecting again
    // when it was lost; none when the app cannot be reached.
    GDBusConnection* usableConnection();
    GDBusConnection* currentConnection();
    GDBusConnection* reconnect(const std::string& reason);

    std::string address_;
    GMainContext* context_ = nullptr;  // where messages and the loss of the connection are heard
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    std::mutex connectionMutex_;
    std::mutex reconnectMutex_;
    std::mutex mutex_;
    std::map<std::string, MessageHandler> handlers_;
};

}  // namespace quillon::link
