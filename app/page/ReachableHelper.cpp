#include "app/page/ReachableHelper.h"

#include <array>
#include <atomic>
#include <memory>

#include <libsoup/soup.h>

#include "app/page/URLText.h"
#include "quillon/core/Bundle.h"

namespace quillon {
namespace {

std::atomic<long long> probeTimeoutMs{5000};

// Longer than the reply text, so that a longer body never matches; reading
// stops there, so a server cannot make a probe hold much memory.
constexpr gsize kReadLimit = 64;

SoupSession* probeSession() {
    // The client's queue is walked whole at every step of every request, so a
    // list of a thousand servers goes out through several clients, each with a
    // short queue. Made once per thread; every probe of a list runs at once.
    constexpr std::size_t kClients = 32;
    thread_local std::array<SoupSession*, kClients> sessions = [] {
        std::array<SoupSession*, kClients> made{};
        for (auto& session : made)
            session = soup_session_new_with_options("max-conns", 256, "max-conns-per-host", 256, nullptr);
        return made;
    }();
    thread_local std::size_t next = 0;
    return sessions[next++ % kClients];
}

struct Probe {
    Probe(ReachableNode n, ReachableHelper::Completion c, std::string reply)
        : node(std::move(n)), completion(std::move(c)), expected(std::move(reply)) {}

    ReachableNode node;
    ReachableHelper::Completion completion;
    std::string expected;
    GCancellable* cancellable = g_cancellable_new();
    guint timer = 0;
    std::string body;
    bool bodyComplete = false;

    ~Probe() {
        if (timer) g_source_remove(timer);
        g_object_unref(cancellable);
    }

    // Ends the probe with its report; the probe is gone afterwards.
    static void finish(Probe* probe, GInputStream* stream) {
        if (stream) {
            g_input_stream_close(stream, nullptr, nullptr);
            g_object_unref(stream);
        }
        ReachableStatus status = ReachableStatus::maintain;
        if (probe->bodyComplete && !probe->body.empty() &&
            g_utf8_validate(probe->body.data(), static_cast<gssize>(probe->body.size()), nullptr) &&
            probe->body == probe->expected)
            status = probe->node.status;
        auto completion = std::move(probe->completion);
        ReachableReport report{probe->node.name, probe->node.title, status};
        delete probe;
        completion(report);
    }

    static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        auto* stream = G_INPUT_STREAM(source);
        GBytes* bytes = g_input_stream_read_bytes_finish(stream, result, nullptr);
        if (!bytes) return finish(probe, stream);
        gsize size = 0;
        const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (size == 0) {
            probe->bodyComplete = true;
        } else {
            probe->body.append(chunk, size);
        }
        g_bytes_unref(bytes);
        if (probe->bodyComplete || probe->body.size() > probe->expected.size())
            return finish(probe, stream);
        g_input_stream_read_bytes_async(stream, kReadLimit, G_PRIORITY_DEFAULT, probe->cancellable, onRead, probe);
    }

    static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, nullptr);
        if (!stream) return finish(probe, nullptr);
        g_input_stream_read_bytes_async(stream, kReadLimit, G_PRIORITY_DEFAULT, probe->cancellable, onRead, probe);
    }

    static gboolean onTimeout(gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        probe->timer = 0;
        g_cancellable_cancel(probe->cancellable);  // the pending step ends the probe
        return G_SOURCE_REMOVE;
    }
};

}  // namespace

std::chrono::milliseconds ReachableHelper::timeout() { return std::chrono::milliseconds(probeTimeoutMs.load()); }
void ReachableHelper::setTimeout(std::chrono::milliseconds timeout) { probeTimeoutMs = timeout.count(); }

void ReachableHelper::test(const ReachableNode& node, Completion completion) {
    if (node.protocol != "http" && node.protocol != "https") return;
    if (node.status == ReachableStatus::maintain) {
        completion(ReachableReport{node.name, node.title, ReachableStatus::maintain});
        return;
    }
    const std::string url = node.protocol + "://" + node.host + ":" + std::to_string(node.port);
    if (!isValidURLText(url)) return;
    GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
    if (!uri) return;
    if (!g_uri_get_host(uri) || !*g_uri_get_host(uri)) {
        g_uri_unref(uri);
        return;
    }
    SoupMessage* message = soup_message_new_from_uri("GET", uri);
    g_uri_unref(uri);
    if (!message) return;

    auto* probe = new Probe(node, std::move(completion), Bundle::main()->string("QuillonProbeReplyText").value_or(""));
    probe->timer = g_timeout_add(static_cast<guint>(probeTimeoutMs.load()), Probe::onTimeout, probe);
    soup_session_send_async(probeSession(), message, G_PRIORITY_DEFAULT, probe->cancellable, Probe::onSent, probe);
    g_object_unref(message);
}

RouteConfig makeRouteConfig(const ReachableConfig& config) {
    RouteConfig announced;
    announced.route = config.route;
    announced.servers.reserve(config.servers.size());
    for (const auto& node : config.servers)
        announced.servers.push_back(AnnouncedServer{node.name, node.host, node.port, node.status});
    return announced;
}

}  // namespace quillon
