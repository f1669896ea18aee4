#include "platform/link/Link.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "quillon/core/SystemLog.h"

namespace quillon::link {
namespace {
constexpr const char* kInterface = "app.quillon.Link";
constexpr const char* kPath = "/app/quillon/Link";
constexpr const char* kIntrospection =
    "<node><interface name='app.quillon.Link'>"
    "<method name='Call'><arg type='s' name='name' direction='in'/><arg type='s' name='arguments' direction='in'/>"
    "<arg type='s' name='result' direction='out'/></method>"
    "<signal name='Message'><arg type='s' name='name'/><arg type='s' name='arguments'/></signal>"
    "</interface></node>";

// The error of an answer that could not fit the link.
constexpr const char* kTooLargeError = "app.quillon.Link.Error.TooLarge";

std::size_t messageSize(const std::string& name, const std::string& text) { return name.size() + text.size(); }

GDBusInterfaceInfo* interfaceInfo() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node->interfaces[0];
}

// Only a peer of this user may talk to the app.
gboolean authorizePeer(GDBusAuthObserver*, GIOStream*, GCredentials* credentials, gpointer) {
    if (!credentials) return FALSE;
    GError* error = nullptr;
    uid_t uid = g_credentials_get_unix_user(credentials, &error);
    if (error) {
        g_error_free(error);
        return FALSE;
    }
    return uid == getuid();
}

gboolean allowMechanism(GDBusAuthObserver*, const gchar* mechanism, gpointer) {
    return g_strcmp0(mechanism, "EXTERNAL") == 0;
}
}  // namespace

LinkServer::LinkServer() = default;

LinkServer::~LinkServer() { stop(); }

void LinkServer::stop() {
    for (auto* connection : connections_) {
        g_signal_handlers_disconnect_by_data(connection, this);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    connections_.clear();
    if (server_) {
        g_dbus_server_stop(server_);
        g_object_unref(server_);
        server_ = nullptr;
    }
    if (observer_) {
        g_object_unref(observer_);
        observer_ = nullptr;
    }
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    socketPath_.clear();
    // Other runs of the program may have their sockets in the same folder.
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    folder_.clear();
}

bool LinkServer::start(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder = fs::path(g_get_user_runtime_dir()) / name;
    fs::create_directories(folder, ec);
    // The socket's folder is the user's alone.
    if (::chmod(folder.c_str(), 0700) != 0) return false;
    folder_ = folder.string();
    socketPath_ = (folder / ("link-" + std::to_string(getpid()))).string();
    ::unlink(socketPath_.c_str());

    observer_ = g_dbus_auth_observer_new();
    g_signal_connect(observer_, "authorize-authenticated-peer", G_CALLBACK(authorizePeer), nullptr);
    g_signal_connect(observer_, "allow-mechanism", G_CALLBACK(allowMechanism), nullptr);

    gchar* guid = g_dbus_generate_guid();
    gchar* escaped = g_dbus_address_escape_value(socketPath_.c_str());
    const std::string listen = std::string("unix:path=") + escaped;
    g_free(escaped);
    GError* error = nullptr;
    server_ = g_dbus_server_new_sync(listen.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, observer_, nullptr, &error);
    g_free(guid);
    if (!server_) {
        SystemLog::log("Could not open the page link: %@", {error ? error->message : ""});
        if (error) g_error_free(error);
        return false;
    }
    g_signal_connect(server_, "new-connection", G_CALLBACK(onNewConnection), this);
    g_dbus_server_start(server_);
    address_ = g_dbus_server_get_client_address(server_);
    return true;
}

gboolean LinkServer::onNewConnection(GDBusServer*, GDBusConnection* connection, gpointer data) {
    auto* self = static_cast<LinkServer*>(data);
    static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(connection, kPath, interfaceInfo(), &vtable, self, nullptr, &error)) {
        if (error) g_error_free(error);
        return FALSE;
    }
    self->connections_.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
    g_signal_connect(connection, "closed", G_CALLBACK(onClosed), self);
    return TRUE;
}

void LinkServer::onClosed(GDBusConnection* connection, gboolean, GError*, gpointer data) {
    auto* self = static_cast<LinkServer*>(data);
    auto it = std::find(self->connections_.begin(), self->connections_.end(), connection);
    if (it == self->connections_.end()) return;
    self->connections_.erase(it);
    for (const auto& handler : self->peerClosedHandlers_) handler(connection);
    g_signal_handlers_disconnect_by_data(connection, self);
    g_object_unref(connection);
}

void LinkServer::onMethodCall(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<LinkServer*>(data);
    const gchar* name = nullptr;
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &text);
    if (!self->handlers_.count(name)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no such call: %s", name);
        return;
    }
    // The invocation is answered exactly once, now or when the handler's reply comes.
    self->answerLater(name, text, connection, [invocation](Answer answer) {
        if (answer.ok)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", answer.text.c_str()));
        else if (answer.text == kTooLargeError)
            g_dbus_method_invocation_return_dbus_error(invocation, kTooLargeError, "the answer cannot fit the link");
        else
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s",
                                                  answer.text.c_str());
    });
}

Reply::Reply(Reply&& other) noexcept : peer_(other.peer_), sink_(std::move(other.sink_)) { other.sink_ = nullptr; }

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (sink_) refuse("the call was not answered");
        peer_ = other.peer_;
        sink_ = std::move(other.sink_);
        other.sink_ = nullptr;
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) refuse("the call was not answered");
}

void Reply::answer(const nlohmann::json& result) {
    if (!sink_) return;
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    std::string text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaximumMessageSize) sink(false, kTooLargeError);
    else sink(true, std::move(text));
}

void Reply::refuse(const std::string& reason) {
    if (!sink_) return;
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    sink(false, reason);
}

void LinkServer::answerLater(const std::string& name, const char* argumentsText, Peer peer,
                             std::function<void(Answer)> done) {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return done({false, "no such call: " + name});
    // A handler that runs a nested main loop may answer another peer meanwhile.
    struct CurrentPeer {
        LinkServer* server;
        Peer before;
        ~CurrentPeer() { server->currentPeer_ = before; }
    } current{this, currentPeer_};
    currentPeer_ = peer;
    // Shared by the reply and this frame, so that a handler that throws after
    // handing its reply on is still answered once.
    auto finish = std::make_shared<std::function<void(Answer)>>(std::move(done));
    auto sink = [finish](bool ok, std::string text) {
        if (!*finish) return;
        auto once = std::move(*finish);
        *finish = nullptr;
        once({ok, std::move(text)});
    };
    try {
        auto arguments = nlohmann::json::parse(argumentsText ? argumentsText : "", nullptr, false);
        // Copied: a nested main loop in the handler may replace the handlers.
        const DeferredHandler handler = it->second;
        handler(arguments, Reply(peer, sink));
    } catch (const std::exception& e) {
        sink(false, e.what());
    }
}

LinkServer::Answer LinkServer::answer(const std::string& name, const char* argumentsText, Peer peer) {
    auto result = std::make_shared<std::optional<Answer>>();
    answerLater(name, argumentsText, peer, [result](Answer answer) { *result = std::move(answer); });
    if (!*result) return {false, "the call is answered later"};
    return std::move(**result);
}

void LinkServer::handle(const std::string& name, Handler handler) {
    handlers_[name] = [handler = std::move(handler)](const nlohmann::json& arguments, Reply reply) {
        try {
            reply.answer(handler(arguments));
        } catch (const std::exception& e) {
            reply.refuse(e.what());
        }
    };
}

void LinkServer::handleLater(const std::string& name, DeferredHandler handler) { handlers_[name] = std::move(handler); }

std::vector<std::string> LinkServer::names() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers_) names.push_back(name);
    return names;
}

void LinkServer::post(const std::string& name, const nlohmann::json& arguments) {
    for (auto* connection : std::vector<GDBusConnection*>(connections_)) postTo(connection, name, arguments);
}

void LinkServer::postTo(Peer peer, const std::string& name, const nlohmann::json& arguments) {
    auto it = std::find(connections_.begin(), connections_.end(), peer);
    if (it == connections_.end()) return;
    const std::string text = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (messageSize(name, text) > kMaximumMessageSize) {
        SystemLog::log("Message %@ too large for the page link: %@ bytes", {name, static_cast<long long>(text.size())});
        return;
    }
    g_dbus_connection_emit_signal(*it, nullptr, kPath, kInterface, "Message",
                                  g_variant_new("(ss)", name.c_str(), text.c_str()), nullptr);
}

LinkClient::~LinkClient() {
    release();
    if (context_) g_main_context_unref(context_);
}

LinkClient& LinkClient::shared() {
    static LinkClient* client = new LinkClient();  // lives as long as the process
    return *client;
}

bool LinkClient::connect(const std::string& address) {
    release();
    address_ = address;
    if (context_) g_main_context_unref(context_);
    context_ = g_main_context_ref_thread_default();
    return open();
}

bool LinkClient::open() {
    GError* error = nullptr;
    // Made for the context where messages are heard; a reconnection may run
    // on another thread (the log's), which shares the default context.
    const bool push = context_ != g_main_context_default();
    if (push) g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
    if (connection) {
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        const guint subscription = g_dbus_connection_signal_subscribe(
            connection, nullptr, kInterface, "Message", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onMessage, this, nullptr);
        g_signal_connect(connection, "closed", G_CALLBACK(onClosed), this);
        std::lock_guard lock(connectionMutex_);
        connection_ = connection;
        subscription_ = subscription;
    }
    if (push) g_main_context_pop_thread_default(context_);
    if (!connection) {
        SystemLog::log("Could not reach the app: %@", {error ? error->message : ""});
        if (error) g_error_free(error);
        return false;
    }
    return true;
}

void LinkClient::release() {
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    {
        std::lock_guard lock(connectionMutex_);
        std::swap(connection, connection_);
        std::swap(subscription, subscription_);
    }
    if (!connection) return;
    g_signal_handlers_disconnect_by_data(connection, this);
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

bool LinkClient::connected() {
    std::lock_guard lock(connectionMutex_);
    return connection_ != nullptr;
}

GDBusConnection* LinkClient::currentConnection() {
    std::lock_guard lock(connectionMutex_);
    if (!connection_ || g_dbus_connection_is_closed(connection_)) return nullptr;
    return G_DBUS_CONNECTION(g_object_ref(connection_));
}

GDBusConnection* LinkClient::reconnect(const std::string& reason) {
    std::lock_guard guard(reconnectMutex_);
    if (address_.empty()) return nullptr;
    // Another thread may have connected again meanwhile.
    if (GDBusConnection* connection = currentConnection()) return connection;
    release();
    if (!open()) {
        SystemLog::log("The link to the app was lost (%@)", {reason});
        return nullptr;
    }
    SystemLog::log("The link to the app was lost (%@); connected again", {reason});
    return currentConnection();
}

void LinkClient::onClosed(GDBusConnection* connection, gboolean, GError* error, gpointer data) {
    auto* self = static_cast<LinkClient*>(data);
    {
        std::lock_guard lock(self->connectionMutex_);
        if (self->connection_ != connection) return;
    }
    if (GDBusConnection* again = self->reconnect(error ? error->message : "closed by the app")) g_object_unref(again);
}

GDBusConnection* LinkClient::usableConnection() {
    if (GDBusConnection* connection = currentConnection()) return connection;
    // Lost, and its closing not heard yet, or an earlier reconnection failed.
    return reconnect("closed");
}

nlohmann::json LinkClient::call(const std::string& name, const nlohmann::json& arguments) {
    const std::string text = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (messageSize(name, text) > kMaximumMessageSize) throw MessageTooLarge("the call " + name + " is too large for the link");
    GDBusConnection* connection = usableConnection();
    if (!connection) return nullptr;
    GError* error = nullptr;
    // No timeout: some calls wait for the user or a helper as long as they take,
    // and the app bounds its own waits on others.
    GVariant* reply = g_dbus_connection_call_sync(connection, nullptr, kPath, kInterface, "Call",
                                                  g_variant_new("(ss)", name.c_str(), text.c_str()),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error);
    g_object_unref(connection);
    if (!reply) {
        gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
        const bool tooLarge = g_strcmp0(remote, kTooLargeError) == 0;
        g_free(remote);
        if (error) g_error_free(error);
        if (tooLarge) throw MessageTooLarge("the answer to " + name + " is too large for the link");
        return nullptr;
    }
    const gchar* result = nullptr;
    g_variant_get(reply, "(&s)", &result);
    auto parsed = nlohmann::json::parse(result, nullptr, false);
    g_variant_unref(reply);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

void LinkClient::send(const std::string& name, const nlohmann::json& arguments) {
    const std::string text = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (messageSize(name, text) > kMaximumMessageSize) throw MessageTooLarge("the call " + name + " is too large for the link");
    GDBusConnection* connection = usableConnection();
    if (!connection) return;
    GDBusMessage* message = g_dbus_message_new_method_call(nullptr, kPath, kInterface, "Call");
    g_dbus_message_set_body(message, g_variant_new("(ss)", name.c_str(), text.c_str()));
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(message);
    g_object_unref(connection);
}

void LinkClient::on(const std::string& name, MessageHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[name] = std::move(handler);
}

void LinkClient::onMessage(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    const gchar* name = nullptr;
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &text);
    static_cast<LinkClient*>(data)->receive(name, text);
}

void LinkClient::receive(const std::string& name, const char* argumentsText) {
    MessageHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = handlers_.find(name);
        if (it == handlers_.end()) return;
        handler = it->second;
    }
    auto arguments = nlohmann::json::parse(argumentsText ? argumentsText : "", nullptr, false);
    try {
        handler(arguments.is_discarded() ? nlohmann::json() : arguments);
    } catch (const std::exception& e) {
        SystemLog::log("Dropped the app's message %@: %@", {name, std::string(e.what())});
    }
}

}  // namespace quillon::link
