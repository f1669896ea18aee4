#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The app side: listens on a socket in the user's runtime folder and answers
// calls on the main context that started it.
class LinkServer {
public:
    using Handler = std::function<nlohmann::json(const nlohmann::json& arguments)>;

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

    // The answer to the calls of one name; a call of another name, or a handler
    // that throws, gets a D-Bus error.
    void handle(const std::string& name, Handler handler);
    // A message to every connected page process; never waits.
    void post(const std::string& name, const nlohmann::json& arguments);

    // A page process's connection, for what the app keeps on its behalf.
    using Peer = const void*;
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
    std::map<std::string, Handler> handlers_;
    std::vector<GDBusConnection*> connections_;
    Peer currentPeer_ = nullptr;
    std::vector<std::function<void(Peer)>> peerClosedHandlers_;
};

// The page side: one connection per page process.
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
    bool connected() const { return connection_ != nullptr; }

    // A call that waits for the app's answer; null when the link is down or the
    // app reported an error.
    nlohmann::json call(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object());
    // A call that does not wait (its order among the calls is kept).
    void send(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object());
    // The handler of the app's messages of one name.
    void on(const std::string& name, MessageHandler handler);

    // The page process's connection.
    static LinkClient& shared();

private:
    static void onMessage(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self);

    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    std::mutex mutex_;
    std::map<std::string, MessageHandler> handlers_;
};

}  // namespace quillon::link
