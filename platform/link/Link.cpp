#include "platform/link/Link.h"

#include <filesystem>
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
    auto it = self->handlers_.find(name);
    if (it == self->handlers_.end()) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no such call: %s", name);
        return;
    }
    // A handler that runs a nested main loop may answer another peer meanwhile.
    struct CurrentPeer {
        LinkServer* server;
        Peer before;
        ~CurrentPeer() { server->currentPeer_ = before; }
    } current{self, self->currentPeer_};
    self->currentPeer_ = connection;
    try {
        auto arguments = nlohmann::json::parse(text, nullptr, false);
        const std::string result = it->second(arguments).dump();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", result.c_str()));
    } catch (const std::exception& e) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", e.what());
    }
}

void LinkServer::handle(const std::string& name, Handler handler) { handlers_[name] = std::move(handler); }

void LinkServer::post(const std::string& name, const nlohmann::json& arguments) {
    const std::string text = arguments.dump();
    for (auto* connection : connections_)
        g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, "Message",
                                      g_variant_new("(ss)", name.c_str(), text.c_str()), nullptr);
}

LinkClient::~LinkClient() {
    if (!connection_) return;
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

LinkClient& LinkClient::shared() {
    static LinkClient* client = new LinkClient();  // lives as long as the process
    return *client;
}

bool LinkClient::connect(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
    if (!connection_) {
        SystemLog::log("Could not reach the app: %@", {error ? error->message : ""});
        if (error) g_error_free(error);
        return false;
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, kInterface, "Message", kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, onMessage, this, nullptr);
    return true;
}

nlohmann::json LinkClient::call(const std::string& name, const nlohmann::json& arguments) {
    if (!connection_) return nullptr;
    const std::string text = arguments.dump();
    GVariant* reply = g_dbus_connection_call_sync(connection_, nullptr, kPath, kInterface, "Call",
                                                  g_variant_new("(ss)", name.c_str(), text.c_str()),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return nullptr;
    const gchar* result = nullptr;
    g_variant_get(reply, "(&s)", &result);
    auto parsed = nlohmann::json::parse(result, nullptr, false);
    g_variant_unref(reply);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

void LinkClient::send(const std::string& name, const nlohmann::json& arguments) {
    if (!connection_) return;
    GDBusMessage* message = g_dbus_message_new_method_call(nullptr, kPath, kInterface, "Call");
    const std::string text = arguments.dump();
    g_dbus_message_set_body(message, g_variant_new("(ss)", name.c_str(), text.c_str()));
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(message);
}

void LinkClient::on(const std::string& name, MessageHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[name] = std::move(handler);
}

void LinkClient::onMessage(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    auto* self = static_cast<LinkClient*>(data);
    const gchar* name = nullptr;
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s&s)", &name, &text);
    MessageHandler handler;
    {
        std::lock_guard lock(self->mutex_);
        auto it = self->handlers_.find(name);
        if (it == self->handlers_.end()) return;
        handler = it->second;
    }
    auto arguments = nlohmann::json::parse(text, nullptr, false);
    handler(arguments.is_discarded() ? nlohmann::json() : arguments);
}

}  // namespace quillon::link
