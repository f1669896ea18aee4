#include "quillon/core/PacServer.h"

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <libsoup/soup.h>

namespace quillon {

struct PacServer::Impl {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GBytes* body = nullptr;
    std::thread thread;
    std::atomic<bool> running{false};
    std::uint16_t port = 0;

    ~Impl() {
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
        if (body) g_bytes_unref(body);
    }

    // Runs on the server's thread for every request; reads only the snapshot.
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        const char* method = soup_server_message_get_method(msg);
        bool get = std::strcmp(method, "GET") == 0;
        bool head = std::strcmp(method, "HEAD") == 0;
        if (!(get || head) || g_ascii_strcasecmp(path, kPath) != 0) {
            soup_server_message_set_status(msg, SOUP_STATUS_NOT_IMPLEMENTED, nullptr);
            return;
        }
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Content-Type",
                                     kContentType);
        // For HEAD the server sends the headers of this body (its length) and leaves the body out.
        soup_message_body_append_bytes(soup_server_message_get_response_body(msg), static_cast<GBytes*>(data));
    }

    // The server's thread: listens, reports the outcome, then serves until stopped.
    void serve(std::promise<std::string> ready) {
        g_main_context_push_thread_default(context);
        SoupServer* server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server, nullptr, &Impl::handle, body, nullptr);

        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, port);
        GError* error = nullptr;
        bool listening = soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
        g_object_unref(address);
        g_object_unref(loopback);

        if (!listening) {
            std::string reason = error ? error->message : "the server could not listen";
            if (error) g_error_free(error);
            g_object_unref(server);
            g_main_context_pop_thread_default(context);
            ready.set_value(reason.empty() ? "the server could not listen" : reason);
            return;
        }
        ready.set_value({});
        g_main_loop_run(loop);

        soup_server_disconnect(server);
        g_object_unref(server);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }
};

PacServer::PacServer() : impl_(std::make_unique<Impl>()) {}

PacServer::~PacServer() { stop(); }

void PacServer::start(std::string snapshot, std::uint16_t port) {
    if (impl_->thread.joinable() || impl_->context) throw PacServerError("the server was started before");
    impl_->port = port;
    impl_->body = g_bytes_new(snapshot.data(), snapshot.size());
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);

    std::promise<std::string> ready;
    auto outcome = ready.get_future();
    impl_->thread = std::thread(&Impl::serve, impl_.get(), std::move(ready));
    std::string failure = outcome.get();
    if (!failure.empty()) {
        impl_->thread.join();
        throw PacServerError(failure);
    }
    impl_->running = true;
}

void PacServer::stop() {
    if (!impl_->thread.joinable()) return;
    // Quit from inside the server's loop, so that a loop that has not begun to
    // run yet still sees the request.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        impl_->loop, nullptr);
    g_source_attach(quit, impl_->context);
    g_source_unref(quit);
    impl_->thread.join();
    impl_->running = false;
}

bool PacServer::isRunning() const { return impl_->running; }

std::uint16_t PacServer::port() const { return impl_->port; }

}  // namespace quillon
