#include "app/page/ReachableHelper.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <libsoup/soup.h>

#include "app/page/URLText.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"
#include "shell/page/MainThread.h"

namespace quillon {
namespace {

std::atomic<long long> probeTimeoutMs{5000};

// Longer than the reply text, so that a longer body never matches; reading
// stops there, so a server cannot make a probe hold much memory.
constexpr gsize kReadLimit = 64;

// One probe, made on the page's main thread and handed to the probe thread,
// which hands it back with its outcome. The completion is made, called and
// destroyed on the main thread only (it holds script objects).
struct Probe {
    ReachableNode node;
    std::string url;
    std::string expected;
    guint timeoutMs = 0;
    ReachableHelper::Completion completion;

    // The probe thread's while the probe runs; released before it goes back.
    GCancellable* cancellable = nullptr;
    GSource* timer = nullptr;
    bool timedOut = false;
    std::string body;

    // The outcome.
    ReachableStatus status = ReachableStatus::maintain;
    std::optional<ProbeFailure> reason;
    std::string detail;  // for the log
};

// A thread with its own main context that runs every probe. Started on first
// use and kept until the process ends (it holds nothing that needs an order
// at exit). At most `limit_` probes are in flight; the others wait for a
// slot, and a probe's time starts when its request goes out.
class ProbeThread {
public:
    static ProbeThread& shared() {
        static ProbeThread* thread = new ProbeThread();
        return *thread;
    }

    // Any thread.
    void submit(std::unique_ptr<Probe> probe) {
        std::lock_guard lock(mutex_);
        submitted_.push_back(std::move(probe));
        if (wakeQueued_) return;
        wakeQueued_ = true;
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer self) -> gboolean {
                static_cast<ProbeThread*>(self)->takeSubmitted();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    }

private:
    // The client's queue is walked whole at every step of every request, so a
    // long list goes out through several clients, each with a short queue.
    static constexpr std::size_t kClients = 32;

    ProbeThread() : context_(g_main_context_new()), limit_(probeSlots()) {
        std::thread([this] { run(); }).detach();
    }

    // Each probe in flight holds a socket: raise the soft limit of open files
    // towards the hard one (the process polls, it never selects), and keep
    // half of what it allows for the rest of the page process.
    static std::size_t probeSlots() {
        constexpr rlim_t kWanted = 8192;
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWanted) {
            rlimit raised = limit;
            raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
            if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        const rlim_t open = limit.rlim_cur == RLIM_INFINITY ? kWanted : limit.rlim_cur;
        return static_cast<std::size_t>(std::clamp<rlim_t>(open > 128 ? (open - 128) / 2 : 0, 16, 2048));
    }

    void run() {
        g_main_context_push_thread_default(context_);
        // The system's certificates are read once, here, before any probe's
        // time runs.
        if (GTlsBackend* tls = g_tls_backend_get_default()) {
            GTlsDatabase* database = g_tls_backend_get_default_database(tls);
            if (database) g_object_unref(database);
        }
        for (auto& session : sessions_) {
            session = soup_session_new_with_options("max-conns", 256, "max-conns-per-host", 256, nullptr);
            // Directly to the server: the desktop's proxy may be this
            // program's own engine, and the engine reaches servers directly.
            soup_session_set_proxy_resolver(session, nullptr);
        }
        GMainLoop* loop = g_main_loop_new(context_, FALSE);
        g_main_loop_run(loop);
    }

    // The probe thread from here on.
    void takeSubmitted() {
        {
            std::lock_guard lock(mutex_);
            for (auto& probe : submitted_) waiting_.push_back(probe.release());
            submitted_.clear();
            wakeQueued_ = false;
        }
        startWaiting();
    }

    void startWaiting() {
        while (inFlight_ < limit_ && !waiting_.empty()) {
            Probe* probe = waiting_.front();
            waiting_.pop_front();
            send(probe);
        }
    }

    void send(Probe* probe) {
        GUri* uri = g_uri_parse(probe->url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
        SoupMessage* message = uri ? soup_message_new_from_uri("GET", uri) : nullptr;
        if (uri) g_uri_unref(uri);
        if (!message) {
            probe->reason = ProbeFailure::unreachable;
            probe->detail = "the address is not usable";
            handBack(probe);
            return;
        }
        ++inFlight_;
        probe->cancellable = g_cancellable_new();
        probe->timer = g_timeout_source_new(probe->timeoutMs);
        g_source_set_callback(probe->timer, onTimeout, probe, nullptr);
        g_source_attach(probe->timer, context_);
        soup_session_send_async(sessions_[next_++ % kClients], message, G_PRIORITY_DEFAULT, probe->cancellable,
                                onSent, probe);
        g_object_unref(message);
    }

    static gboolean onTimeout(gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        probe->timedOut = true;
        g_cancellable_cancel(probe->cancellable);  // the pending step ends the probe
        return G_SOURCE_REMOVE;
    }

    static void onSent(GObject* source, GAsyncResult* result, gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        GError* error = nullptr;
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        if (!stream) return shared().fail(probe, error);
        SoupMessage* message = soup_session_get_async_result_message(SOUP_SESSION(source), result);
        if (message) probe->detail = "HTTP " + std::to_string(soup_message_get_status(message));
        g_input_stream_read_bytes_async(stream, kReadLimit, G_PRIORITY_DEFAULT, probe->cancellable, onRead, probe);
    }

    static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        auto* stream = G_INPUT_STREAM(source);
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(stream, result, &error);
        if (!bytes) {
            g_input_stream_close(stream, nullptr, nullptr);
            g_object_unref(stream);
            return shared().fail(probe, error);
        }
        gsize size = 0;
        const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        probe->body.append(chunk, size);
        g_bytes_unref(bytes);
        if (size != 0 && probe->body.size() <= probe->expected.size()) {
            g_input_stream_read_bytes_async(stream, kReadLimit, G_PRIORITY_DEFAULT, probe->cancellable, onRead, probe);
            return;
        }
        g_input_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
        // The whole body is read, or more than the reply text.
        const bool answered = size == 0 && !probe->body.empty() && probe->body == probe->expected &&
                              g_utf8_validate(probe->body.data(), static_cast<gssize>(probe->body.size()), nullptr);
        if (answered) {
            probe->status = probe->node.status;
        } else {
            probe->reason = ProbeFailure::wrongAnswer;
            probe->detail += probe->body.size() > probe->expected.size()
                                 ? ", a longer body"
                                 : ", a body of " + std::to_string(probe->body.size()) + " bytes";
        }
        shared().finish(probe);
    }

    void fail(Probe* probe, GError* error) {
        if (probe->timedOut || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            probe->reason = ProbeFailure::timedOut;
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) {
            probe->reason = ProbeFailure::refused;
        } else if (error && (error->domain == G_TLS_ERROR || error->domain == SOUP_SESSION_ERROR ||
                             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
                             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT) ||
                             !probe->detail.empty())) {
            // The server was there and said something else, or hung up.
            probe->reason = ProbeFailure::wrongAnswer;
        } else {
            probe->reason = ProbeFailure::unreachable;
        }
        if (error && probe->reason != ProbeFailure::timedOut)
            probe->detail += (probe->detail.empty() ? "" : ", ") + std::string(error->message);
        g_clear_error(&error);
        finish(probe);
    }

    void finish(Probe* probe) {
        g_source_destroy(probe->timer);
        g_source_unref(probe->timer);
        probe->timer = nullptr;
        g_clear_object(&probe->cancellable);
        --inFlight_;
        handBack(probe);
        startWaiting();
    }

    // To the main loop, with whatever else has ended meanwhile.
    void handBack(Probe* probe) {
        std::lock_guard lock(mutex_);
        ended_.emplace_back(probe);
        if (deliveryQueued_) return;
        deliveryQueued_ = true;
        runOnMainThread([this] { deliver(); });
    }

    // The page's main thread. A few reports at a time: each becomes a script
    // that the page's loop runs, and input waits for a turn of that loop.
    void deliver() {
        constexpr std::size_t kReportsPerTurn = 50;
        std::vector<std::unique_ptr<Probe>> ended;
        {
            std::lock_guard lock(mutex_);
            const std::size_t count = std::min(kReportsPerTurn, ended_.size());
            std::move(ended_.begin(), ended_.begin() + static_cast<std::ptrdiff_t>(count), std::back_inserter(ended));
            ended_.erase(ended_.begin(), ended_.begin() + static_cast<std::ptrdiff_t>(count));
            if (ended_.empty()) deliveryQueued_ = false;
            else runOnMainThread([this] { deliver(); });
        }
        for (auto& probe : ended) report(*probe);
    }

    static void report(Probe& probe) {
        if (probe.reason) {
            std::string why;
            switch (*probe.reason) {
                case ProbeFailure::refused: why = "connection refused"; break;
                case ProbeFailure::timedOut:
                    why = "no answer within " + std::to_string(probe.timeoutMs / 1000) +
                          (probe.timeoutMs % 1000 ? "." + std::to_string(probe.timeoutMs % 1000 / 100) : "") + " s";
                    break;
                case ProbeFailure::wrongAnswer: why = "a wrong answer"; break;
                case ProbeFailure::unreachable: why = "cannot connect"; break;
            }
            if (!probe.detail.empty()) why += " (" + probe.detail + ")";
            Logger::info("Server \"" + probe.node.name + "\" (" + probe.url + ") is unavailable: " + why);
        }
        probe.completion(ReachableReport{probe.node.name, probe.node.title, probe.status, probe.reason});
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Probe>> submitted_;
    bool wakeQueued_ = false;
    std::vector<std::unique_ptr<Probe>> ended_;
    bool deliveryQueued_ = false;

    GMainContext* context_;
    const std::size_t limit_;
    std::deque<Probe*> waiting_;
    std::size_t inFlight_ = 0;
    std::array<SoupSession*, kClients> sessions_{};
    std::size_t next_ = 0;
};

}  // namespace

std::chrono::milliseconds ReachableHelper::timeout() { return std::chrono::milliseconds(probeTimeoutMs.load()); }
void ReachableHelper::setTimeout(std::chrono::milliseconds timeout) { probeTimeoutMs = timeout.count(); }

void ReachableHelper::test(const ReachableNode& node, Completion completion) {
    if (node.protocol != "http" && node.protocol != "https") return;
    if (node.status == ReachableStatus::maintain) {
        completion(ReachableReport{node.name, node.title, ReachableStatus::maintain, std::nullopt});
        return;
    }
    const std::string url = node.protocol + "://" + node.host + ":" + std::to_string(node.port);
    if (!isValidURLText(url)) return;
    GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
    if (!uri) return;
    const bool hasHost = g_uri_get_host(uri) && *g_uri_get_host(uri);
    g_uri_unref(uri);
    if (!hasHost) return;

    auto probe = std::make_unique<Probe>();
    probe->node = node;
    probe->url = url;
    probe->expected = Bundle::main()->string("QuillonProbeReplyText").value_or("");
    probe->timeoutMs = static_cast<guint>(probeTimeoutMs.load());
    probe->completion = std::move(completion);
    ProbeThread::shared().submit(std::move(probe));
}

RouteConfig makeRouteConfig(const ReachableConfig& config) {
    RouteConfig announced;
    announced.route = config.route;
    announced.servers.reserve(config.servers.size());
    for (const auto& node : config.servers)
        announced.servers.push_back(AnnouncedServer{node.name, node.host, node.protocol, node.port, node.status});
    return announced;
}

}  // namespace quillon
