#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestEnvironment.h"
#include "platform/link/Link.h"

namespace quillon::test {

// The app's end of the link on a thread of its own, with its own main loop.
class AppEnd {
public:
    explicit AppEnd(std::function<void(link::LinkServer&)> setup) {
        std::promise<std::string> address;
        thread_ = std::thread([&, setup] {
            GMainContext* context = g_main_context_new();
            g_main_context_push_thread_default(context);
            loop_ = g_main_loop_new(context, FALSE);
            {
                link::LinkServer server;
                setup(server);
                server_ = &server;
                address.set_value(server.start("quillon-test") ? server.address() : "");
                g_main_loop_run(loop_);
                server_ = nullptr;
            }
            g_main_loop_unref(loop_);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        address_ = address.get_future().get();
    }
    ~AppEnd() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    const std::string& address() const { return address_; }
    // Connects a page's end with a secret issued for it.
    bool connect(link::LinkClient& client) { return server_ && client.connect(address_, server_->issueToken()); }
    // Breaks every page connection at the app's end, as a failing socket
    // would: the app's sockets of its address, found as the system lists them.
    void breakConnections() {
        for (const int descriptor : acceptedConnections(::getpid(), address_)) ::shutdown(descriptor, SHUT_RDWR);
    }
    // A secret for a connection of the test's own.
    std::string issueToken() { return server_->issueToken(); }
    // Runs the work on the app's thread, later.
    void invoke(std::function<void()> work) {
        g_main_context_invoke(g_main_loop_get_context(loop_), +[](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
            (*work)();
            return G_SOURCE_REMOVE;
        }, new std::function<void()>(std::move(work)));
    }
    // Runs on the app's thread.
    void post(const std::string& name, const nlohmann::json& arguments) {
        struct Post { link::LinkServer* server; std::string name; nlohmann::json arguments; };
        g_main_context_invoke(g_main_loop_get_context(loop_), +[](gpointer data) -> gboolean {
            std::unique_ptr<Post> post(static_cast<Post*>(data));
            post->server->post(post->name, post->arguments);
            return G_SOURCE_REMOVE;
        }, new Post{server_, name, arguments});
    }

private:
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    link::LinkServer* server_ = nullptr;
    std::string address_;
};

}  // namespace quillon::test
