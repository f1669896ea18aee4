// The page's end of the link. A call is written and its answer read on the
// calling thread, with no thread of the link's own; the socket is watched on
// the page's main context only for the app's messages that come between
// calls.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/link/Frame.h"
#include "platform/link/Link.h"
#include "platform/link/LinkInternal.h"
#include "quillon/core/SystemLog.h"

namespace quillon::link {
namespace {
// Each recv reads up to this many bytes into chunk.
constexpr std::size_t kChunk = 64 * 1024;
// How long the app may take to let a new connection in.
constexpr int kWelcomeSeconds = 10;
}  // namespace

// Everything a connection needs, shared so that glib callbacks hold only a weak_ptr to it and do
// nothing once the client is gone.
struct LinkClient::State : std::enable_shared_from_this<LinkClient::State> {
    int fd = -1;
    // Set once the hello is written and cleared by lost() or release(); lost() acts only for the
    // thread that turns it from true to false.
    std::atomic<bool> up{false};
    GMainContext* context = nullptr;  // where messages are handed to their handlers
    GSource* watch = nullptr;
    std::mutex watchMutex;

    std::mutex callMutex;   // one call at a time
    // Raised for each call under callMutex; the answer must bring the same number back.
    std::uint32_t serial = 0;
    std::mutex writeMutex;  // whole frames
    std::mutex readMutex;   // one reader at a time
    frame::Reader reader{frame::kMaximumBody};
    std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunk);

    std::mutex handlersMutex;
    std::map<std::string, MessageHandler> handlers;
    std::function<void(const std::string&)> lostHandler;

    // Messages read and not yet handed over, in order.
    std::mutex queueMutex;
    std::deque<std::pair<std::string, std::string>> queue;
    // True while an idle source is scheduled, so at most one delivery is pending at once.
    bool deliveryPending = false;

    ~State() { release(); }

    // Returns to the unconnected state; connect() uses it before a new connection and after a
    // refused one, and the destructors use it too. The watch is removed before the descriptor is
    // closed, and a new reader drops bytes left over from the old connection.
    void release() {
        up = false;
        {
            std::lock_guard lock(watchMutex);
            if (watch) {
                g_source_destroy(watch);
                g_source_unref(watch);
                watch = nullptr;
            }
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
        reader = frame::Reader(frame::kMaximumBody);
        std::lock_guard lock(queueMutex);
        queue.clear();
        if (context) g_main_context_unref(context);
        context = nullptr;
    }

    void lost(const std::string& reason, bool quietly = false);
    // Reads once (waiting or not) into the reader; false when the link is gone.
    bool readSome(bool wait);
    // Hands every frame read so far on; an answer is returned, not handed on.
    std::optional<frame::Frame> takeFrames();
    void queueMessage(frame::Frame&& message);
    void deliver();
    void receive(const std::string& name, const char* text);
    void watchMessages();
};

void LinkClient::State::lost(const std::string& reason, bool quietly) {
    if (!up.exchange(false)) return;
    // Wakes any other thread that waits on the socket; the number stays ours
    // until release().
    ::shutdown(fd, SHUT_RDWR);
    {
        std::lock_guard lock(watchMutex);
        // Only destroyed here; release() drops the reference and clears the pointer.
        if (watch) g_source_destroy(watch);
    }
    if (!quietly) SystemLog::log("The link to the app was lost: %@", {reason});
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(handlersMutex);
        handler = lostHandler;
    }
    // The handler is copied under the lock and run outside it, so it may call onLost() itself.
    if (handler) handler(reason);
}

bool LinkClient::State::readSome(bool wait) {
    for (;;) {
        const ssize_t n = ::recv(fd, chunk.get(), kChunk, wait ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            reader.append(chunk.get(), static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing to read during a non-waiting read is not a loss.
        if (n < 0 && errno == EAGAIN && !wait) return true;
        // Zero bytes means the app closed its end in order.
        lost(n == 0 ? "closed by the app" : g_strerror(errno));
        return false;
    }
}

// Hands messages to the queue and returns at the first answer, leaving later frames in the reader
// for the next pass. A goodbye ends the link without a log line; any other kind or a broken frame
// ends it with one.
std::optional<frame::Frame> LinkClient::State::takeFrames() {
    try {
        while (auto frame = reader.next()) {
            switch (frame->kind) {
            case frame::Kind::answer: return std::move(*frame);
            case frame::Kind::message: queueMessage(std::move(*frame)); break;
            case frame::Kind::goodbye: lost("the app closed the link", true); return std::nullopt;
            default: lost("a frame that the page does not take"); return std::nullopt;
            }
        }
    } catch (const frame::Violation& violation) {
        lost(violation.what());
    }
    return std::nullopt;
}

void LinkClient::State::queueMessage(frame::Frame&& message) {
    std::lock_guard lock(queueMutex);
    queue.emplace_back(std::move(message.name), std::move(message.text));
    // A delivery that is already scheduled also takes this message; without a context nothing is
    // scheduled.
    if (deliveryPending || !context) return;
    deliveryPending = true;
    // Later, on the main context: never inside the call that read it.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, +[](gpointer data) -> gboolean {
        if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) state->deliver();
        return G_SOURCE_REMOVE;
    }, new std::weak_ptr<State>(weak_from_this()), [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

// Takes one message at a time and runs its handler with the lock released, so messages may still
// be queued meanwhile. deliveryPending is cleared under the lock only when the queue is found
// empty, so a message queued after that schedules a new delivery.
void LinkClient::State::deliver() {
    for (;;) {
        std::pair<std::string, std::string> message;
        {
            std::lock_guard lock(queueMutex);
            if (queue.empty()) {
                deliveryPending = false;
                return;
            }
            message = std::move(queue.front());
            queue.pop_front();
        }
        receive(message.first, message.second.c_str());
    }
}

void LinkClient::State::receive(const std::string& name, const char* text) {
    MessageHandler handler;
    {
        std::lock_guard lock(handlersMutex);
        auto it = handlers.find(name);
        if (it == handlers.end()) return;
        handler = it->second;
    }
    // Parsed without exceptions: text that is no JSON reaches the handler as null.
    auto arguments = nlohmann::json::parse(text ? text : "", nullptr, false);
    try {
        handler(arguments.is_discarded() ? nlohmann::json() : arguments);
    } catch (const std::exception& e) {
        SystemLog::log("Dropped the app's message %@: %@", {name, std::string(e.what())});
    }
}

void LinkClient::State::watchMessages() {
    std::lock_guard lock(watchMutex);
    watch = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(watch, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
        auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
        if (!state || !state->up) return G_SOURCE_REMOVE;
        {
            // A call on another thread may be reading: its messages are queued.
            std::lock_guard lock(state->readMutex);
            // An answer read here has no call waiting for it, since a call holds readMutex for its
            // whole wait, so the link is ended.
            if (state->readSome(false) && state->takeFrames()) state->lost("an answer that no call awaits");
        }
        // Also delivers messages that a call's reads queued.
        state->deliver();
        return state->up ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }), new std::weak_ptr<State>(weak_from_this()), [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    g_source_attach(watch, context);
}

LinkClient::LinkClient() : state_(std::make_shared<State>()) {}

LinkClient::~LinkClient() { state_->release(); }

LinkClient& LinkClient::shared() {
    static LinkClient* client = new LinkClient();  // lives as long as the process
    return *client;
}

bool LinkClient::connect(const std::string& address, const std::string& token) {
    State& state = *state_;
    // A repeated connect starts from nothing: the old socket, watch and queue go.
    state.release();
    // This connection's messages are handed over on this context; release() drops the reference.
    state.context = g_main_context_ref_thread_default();
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    // The copy below takes size + 1 bytes for the terminating NUL, so the address must be shorter
    // than sun_path.
    if (address.empty() || address.size() >= sizeof socketAddress.sun_path) {
        SystemLog::log("Could not reach the app: no link address");
        return false;
    }
    std::memcpy(socketAddress.sun_path, address.c_str(), address.size() + 1);
    state.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state.fd < 0 || ::connect(state.fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0) {
        SystemLog::log("Could not reach the app: %@", {std::string(g_strerror(errno))});
        return false;
    }
    // The app lets the connection in or closes it; it never keeps it waiting long.
    timeval limit{kWelcomeSeconds, 0};
    ::setsockopt(state.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    frame::Frame hello(frame::Kind::hello);
    hello.text = token;
    state.up = writeAll(state.fd, frame::encode(hello));
    bool welcomed = false;
    // Frames already read are tried before reading more; any frame other than welcome, or a broken
    // frame, leaves welcomed false.
    while (state.up && !welcomed) {
        try {
            if (auto frame = state.reader.next()) {
                welcomed = frame->kind == frame::Kind::welcome;
                if (!welcomed) break;
                continue;
            }
        } catch (const frame::Violation&) {
            break;
        }
        const ssize_t n = ::recv(state.fd, state.chunk.get(), kChunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is a close; a failure other than EINTR, including the receive timeout set above,
        // ends the handshake as a refusal.
        if (n <= 0) break;
        state.reader.append(state.chunk.get(), static_cast<std::size_t>(n));
    }
    if (!welcomed) {
        SystemLog::log("Could not reach the app: the link refused this page process");
        state.release();
        return false;
    }
    // No timeout from now on, so a call waits for its answer however long the app takes.
    timeval none{0, 0};
    ::setsockopt(state.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    state.watchMessages();
    return true;
}

bool LinkClient::connected() const { return state_->up; }

Result<nlohmann::json> LinkClient::request(const std::string& name, const nlohmann::json& arguments) {
    using Answer = Result<nlohmann::json>;
    State& state = *state_;
    // A cheap estimate first, then the exact size of name and text against the same bound.
    if (!mayFitTheLink(name, arguments, kMaximumMessageSize))
        throw MessageTooLarge("the call " + name + " is too large for the link");
    const std::string text = jsonText(arguments);
    if (name.size() + text.size() > kMaximumMessageSize)
        throw MessageTooLarge("the call " + name + " is too large for the link");
    // One call at a time, so the serial written is the one whose answer is read next.
    std::lock_guard call(state.callMutex);
    if (!state.up) return Answer::failed(CallStatus::down, "the link is down");
    frame::Frame request(frame::Kind::call, ++state.serial);
    request.name = name;
    request.text = text;
    std::optional<frame::Frame> answer;
    {
        // The reader's from before the call is written, so that the answer is
        // this thread's to read; messages that come first are kept for the
        // main context.
        std::lock_guard read(state.readMutex);
        bool written;
        {
            std::lock_guard write(state.writeMutex);
            written = writeAll(state.fd, frame::encode(request));
        }
        if (!written) {
            state.lost(g_strerror(errno));
            return Answer::failed(CallStatus::down, "the link is down");
        }
        // Frames already buffered are taken before blocking for more; the loop ends at an answer
        // or when the link is lost.
        while (state.up && !(answer = state.takeFrames()))
            if (!state.readSome(true)) break;
    }
    if (!answer) return Answer::failed(CallStatus::down, "the link is down");
    // Calls run one at a time, so an answer with another serial means the stream is out of step,
    // and the link is ended.
    if (answer->serial != request.serial) {
        state.lost("an answer to another call");
        return Answer::failed(CallStatus::down, "the link is down");
    }
    // An answer that the app could not fit is reported like a call that cannot fit.
    if (answer->outcome == frame::Outcome::tooLarge)
        throw MessageTooLarge("the answer to " + name + " is too large for the link");
    if (answer->outcome != frame::Outcome::answered) return Answer::failed(CallStatus::refused, answer->text);
    auto parsed = nlohmann::json::parse(answer->text, nullptr, false);
    if (parsed.is_discarded()) return Answer::failed(CallStatus::refused, "an answer that is no JSON");
    return Answer::answered(std::move(parsed));
}

void LinkClient::send(const std::string& name, const nlohmann::json& arguments) {
    State& state = *state_;
    if (!mayFitTheLink(name, arguments, kMaximumMessageSize))
        throw MessageTooLarge("the call " + name + " is too large for the link");
    const std::string text = jsonText(arguments);
    if (name.size() + text.size() > kMaximumMessageSize)
        throw MessageTooLarge("the call " + name + " is too large for the link");
    // Unlike request(), a send on a down link returns silently; size errors are still thrown
    // first.
    if (!state.up) return;
    frame::Frame notice(frame::Kind::send);
    notice.name = name;
    notice.text = text;
    bool written;
    {
        // Whole frames only, so a send never interleaves with a call's bytes from another thread.
        std::lock_guard write(state.writeMutex);
        written = writeAll(state.fd, frame::encode(notice));
    }
    if (!written) state.lost(g_strerror(errno));
}

void LinkClient::on(const std::string& name, MessageHandler handler) {
    std::lock_guard lock(state_->handlersMutex);
    // A later handler for the same name replaces the earlier one.
    state_->handlers[name] = std::move(handler);
}

void LinkClient::receive(const std::string& name, const char* argumentsText) { state_->receive(name, argumentsText); }

void LinkClient::onLost(std::function<void(const std::string& reason)> handler) {
    std::lock_guard lock(state_->handlersMutex);
    state_->lostHandler = std::move(handler);
}

}  // namespace quillon::link
