// The app's end of the link: a listening socket and one connection per page
// process, all watched on the main context that started the server, and
// answered from there.
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/link/Frame.h"
#include "platform/link/Link.h"
#include "platform/link/LinkInternal.h"
#include "quillon/core/SystemLog.h"
#include "quillon/core/ThreadCheck.h"

namespace quillon::link {
namespace {

constexpr std::size_t kTokenBytes = 32;
// Secrets issued and not yet presented; older ones are forgotten.
constexpr std::size_t kOutstandingTokens = 8;
// How long a new connection may take to present its secret.
constexpr guint kHelloSeconds = 5;
// Connections let in but still to present their secret: a page process
// presents it with its connection, so a few are enough, and past them the
// oldest is closed. A flood of connections that never present one then
// holds no more descriptors than this.
constexpr std::size_t kMaximumWaiting = 4;
// After the process ran out of descriptors (or memory) the listening socket
// stays readable: it is left alone this long rather than polled at once.
constexpr guint kAcceptPauseMilliseconds = 100;
// Refusals are logged one in full, then as a count per interval.
constexpr guint kRefusalLogMilliseconds = 60 * 1000;
constexpr const char* kRefused = "Refused a connection to the page link: ";
// What may wait for a page process that does not read: past it, the
// connection is closed rather than the app's memory growing.
constexpr std::size_t kMaximumQueued = 3 * (frame::kHeaderSize + frame::kMaximumBody);
constexpr std::size_t kChunk = 64 * 1024;

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Whether two texts of the same length are equal, in a time that does not
// depend on where they differ.
// A message's JSON text, or none (logged) when it cannot fit the link; a
// value plainly too large is turned down before its text is made.
std::optional<std::string> messageText(const std::string& name, const nlohmann::json& arguments) {
    if (mayFitTheLink(name, arguments, kMaximumMessageSize)) {
        std::string text = jsonText(arguments);
        if (name.size() + text.size() <= kMaximumMessageSize) return text;
    }
    SystemLog::log("Message %@ too large for the page link", {name});
    return std::nullopt;
}

bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

struct Connection {
    Peer peer = Peer::none;
    int fd = -1;
    bool authenticated = false;
    bool closed = false;
    frame::Reader reader{frame::kMaximumHello};
    GSource* input = nullptr;
    GSource* output = nullptr;
    GSource* deadline = nullptr;
    std::deque<std::string> queue;  // frames not yet written, the first one from queueOffset
    std::size_t queueOffset = 0;
    std::size_t queued = 0;
};

struct LinkServer::State : std::enable_shared_from_this<LinkServer::State> {
    GMainContext* context = nullptr;
    ThreadCheck thread;
    int listenFd = -1;
    GSource* listenSource = nullptr;
    GSource* acceptPause = nullptr;
    // Refusals since the last one logged in full; counted while refusalLog runs.
    std::uint64_t refusals = 0;
    GSource* refusalLog = nullptr;
    guint refusalLogInterval = kRefusalLogMilliseconds;
    std::string address;
    std::string socketPath;
    std::string folder;
    std::map<std::string, DeferredHandler> handlers;
    std::map<Peer, std::shared_ptr<Connection>> connections;
    std::uint64_t lastPeer = 0;
    std::vector<std::function<void(Peer)>> peerClosedHandlers;
    std::mutex tokensMutex;
    std::deque<std::string> tokens;
    std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kChunk);

    ~State() { stop(); }

    // A source of this server for a connection (or the listening socket).
    struct Binding {
        std::weak_ptr<State> state;
        Peer peer;
    };
    void attach(GSource* source, GSourceFunc callback, Peer peer) {
        g_source_set_callback(source, callback, new Binding{weak_from_this(), peer},
                              [](gpointer data) { delete static_cast<Binding*>(data); });
        g_source_attach(source, context);
    }
    static void drop(GSource*& source) {
        if (!source) return;
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }

    void stop();
    bool listen(const std::string& name);
    void watchListener();
    void accept();
    void refuse(const std::shared_ptr<Connection>& connection, const std::string& why);
    void logRefusal(const std::string& why);
    void logRefusalCount() {
        SystemLog::log("Refused %@ more connections to the page link", {static_cast<long long>(refusals)});
        refusals = 0;
    }
    // Closes the oldest connections still to present their secret, past the bound.
    void keepWaitingBounded();
    void close(const std::shared_ptr<Connection>& connection, const std::string& why);
    void readFrom(const std::shared_ptr<Connection>& connection);
    void received(const std::shared_ptr<Connection>& connection, frame::Frame&& frame);
    void welcome(const std::shared_ptr<Connection>& connection, const std::string& secret);
    void write(const std::shared_ptr<Connection>& connection, std::string bytes);
    void flush(const std::shared_ptr<Connection>& connection);
    std::shared_ptr<Connection> find(Peer peer) {
        auto it = connections.find(peer);
        return it == connections.end() ? nullptr : it->second;
    }
    bool takeToken(const std::string& presented);
    void answerLater(const std::string& name, const char* argumentsText, Peer peer, std::function<void(Answer)> done);
};

void LinkServer::State::stop() {
    // The page processes hear that the link closes on purpose.
    const std::string goodbye = frame::encode(frame::Frame(frame::Kind::goodbye));
    for (auto& [peer, connection] : connections) {
        if (connection->authenticated && connection->queue.empty())
            ::send(connection->fd, goodbye.data(), goodbye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(connection->input);
        drop(connection->output);
        drop(connection->deadline);
        ::close(connection->fd);
        connection->closed = true;
    }
    connections.clear();
    drop(listenSource);
    drop(acceptPause);
    if (refusalLog && refusals > 0) logRefusalCount();
    drop(refusalLog);
    refusals = 0;
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    if (!socketPath.empty()) ::unlink(socketPath.c_str());
    socketPath.clear();
    // Other runs of the program may have their sockets in the same folder.
    if (!folder.empty()) ::rmdir(folder.c_str());
    folder.clear();
    address.clear();
    if (context) g_main_context_unref(context);
    context = nullptr;
}

bool LinkServer::State::listen(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path where = fs::path(g_get_user_runtime_dir()) / name;
    fs::create_directories(where, ec);
    // The socket's folder is the user's alone: a real folder of the user's, 0700.
    struct stat info {};
    if (::lstat(where.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        ::chmod(where.c_str(), 0700) != 0) {
        SystemLog::log("Could not open the page link: %@ is no private folder", {where.string()});
        return false;
    }
    folder = where.string();
    socketPath = (where / ("link-" + std::to_string(::getpid()))).string();
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof socketAddress.sun_path) {
        SystemLog::log("Could not open the page link: the path %@ is too long", {socketPath});
        return false;
    }
    std::memcpy(socketAddress.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ::unlink(socketPath.c_str());
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
        ::listen(listenFd, 16) != 0) {
        SystemLog::log("Could not open the page link: %@", {std::string(g_strerror(errno))});
        return false;
    }
    context = g_main_context_ref_thread_default();
    watchListener();
    address = socketPath;
    return true;
}

void LinkServer::State::watchListener() {
    listenSource = g_unix_fd_source_new(listenFd, G_IO_IN);
    attach(listenSource, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
               auto* binding = static_cast<Binding*>(data);
               if (auto state = binding->state.lock()) state->accept();
               return G_SOURCE_CONTINUE;
           }),
           Peer::none);
}

void LinkServer::State::accept() {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
            // the connections wait in the backlog until a later try, and the
            // main loop does not spin on the readable socket meanwhile.
            drop(listenSource);
            acceptPause = g_timeout_source_new(kAcceptPauseMilliseconds);
            attach(acceptPause, +[](gpointer data) -> gboolean {
                auto* binding = static_cast<Binding*>(data);
                if (auto state = binding->state.lock()) {
                    drop(state->acceptPause);
                    state->watchListener();
                    state->accept();
                }
                return G_SOURCE_REMOVE;
            }, Peer::none);
            return;
        }
        auto connection = std::make_shared<Connection>();
        connection->peer = static_cast<Peer>(++lastPeer);
        connection->fd = fd;
        connections[connection->peer] = connection;
        connection->input = g_unix_fd_source_new(fd, G_IO_IN);
        attach(connection->input, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
                   auto* binding = static_cast<Binding*>(data);
                   auto state = binding->state.lock();
                   if (auto connection = state ? state->find(binding->peer) : nullptr) state->readFrom(connection);
                   return G_SOURCE_CONTINUE;
               }),
               connection->peer);
        connection->deadline = g_timeout_source_new_seconds(kHelloSeconds);
        attach(connection->deadline, +[](gpointer data) -> gboolean {
            auto* binding = static_cast<Binding*>(data);
            auto state = binding->state.lock();
            if (auto connection = state ? state->find(binding->peer) : nullptr) {
                g_source_unref(connection->deadline);
                connection->deadline = nullptr;
                state->refuse(connection, "no secret in time");
            }
            return G_SOURCE_REMOVE;
        }, connection->peer);
        // A page process presents its secret with its connection: let in at
        // once, before any later connection can push it out.
        readFrom(connection);
        if (!connection->closed && !connection->authenticated) keepWaitingBounded();
    }
}

void LinkServer::State::keepWaitingBounded() {
    std::size_t waiting = 0;
    for (const auto& [peer, connection] : connections)
        if (!connection->authenticated) ++waiting;
    // Oldest first: peers are numbered in the order they came.
    for (auto it = connections.begin(); waiting > kMaximumWaiting && it != connections.end();) {
        auto connection = (it++)->second;
        if (connection->authenticated) continue;
        refuse(connection, "too many connections wait for their secret");
        --waiting;
    }
}

void LinkServer::State::refuse(const std::shared_ptr<Connection>& connection, const std::string& why) {
    if (connection->closed) return;
    logRefusal(why);
    close(connection, "");
}

void LinkServer::State::logRefusal(const std::string& why) {
    // Anyone may knock as often as they like: the system log hears of it
    // once, then of how many more there were in each interval, and not of
    // each one, which would drown the program's real messages.
    if (refusalLog) {
        ++refusals;
        return;
    }
    SystemLog::log("%@", {kRefused + why});
    refusalLog = g_timeout_source_new(refusalLogInterval);
    attach(refusalLog, +[](gpointer data) -> gboolean {
        auto* binding = static_cast<Binding*>(data);
        auto state = binding->state.lock();
        if (!state) return G_SOURCE_REMOVE;
        if (state->refusals > 0) {
            state->logRefusalCount();
            return G_SOURCE_CONTINUE;
        }
        // A quiet interval: the next refusal is logged in full.
        g_source_unref(state->refusalLog);
        state->refusalLog = nullptr;
        return G_SOURCE_REMOVE;
    }, Peer::none);
}

void LinkServer::State::close(const std::shared_ptr<Connection>& connection, const std::string& why) {
    if (connection->closed) return;
    connection->closed = true;
    if (!why.empty()) SystemLog::log("%@", {why});
    drop(connection->input);
    drop(connection->output);
    drop(connection->deadline);
    ::close(connection->fd);
    connections.erase(connection->peer);
    if (!connection->authenticated) return;
    // Copied: a handler may add another.
    const auto handlers = peerClosedHandlers;
    for (const auto& handler : handlers) handler(connection->peer);
}

void LinkServer::State::readFrom(const std::shared_ptr<Connection>& connection) {
    for (;;) {
        const ssize_t n = ::recv(connection->fd, chunk.get(), kChunk, MSG_DONTWAIT);
        if (n == 0) {
            if (!connection->authenticated) return refuse(connection, "it closed before its secret");
            return close(connection, "");
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            if (!connection->authenticated) return refuse(connection, g_strerror(errno));
            return close(connection, std::string("The page link lost a page process: ") + g_strerror(errno));
        }
        connection->reader.append(chunk.get(), static_cast<std::size_t>(n));
        try {
            while (auto frame = connection->reader.next()) {
                received(connection, std::move(*frame));
                if (connection->closed) return;
            }
        } catch (const frame::Violation& violation) {
            if (!connection->authenticated) return refuse(connection, violation.what());
            return close(connection, std::string("Closed a page process's link: ") + violation.what());
        }
        // A short read took everything there was.
        if (static_cast<std::size_t>(n) < kChunk) return;
    }
}

void LinkServer::State::received(const std::shared_ptr<Connection>& connection, frame::Frame&& frame) {
    if (!connection->authenticated) {
        if (frame.kind != frame::Kind::hello) return refuse(connection, "no secret");
        return welcome(connection, frame.text);
    }
    const Peer peer = connection->peer;
    switch (frame.kind) {
    case frame::Kind::call: {
        const std::uint32_t serial = frame.serial;
        answerLater(frame.name, frame.text.c_str(), peer, [weak = weak_from_this(), peer, serial](Answer answer) {
            auto state = weak.lock();
            auto connection = state ? state->find(peer) : nullptr;
            if (!connection) return;  // the page process went meanwhile
            frame::Frame reply(frame::Kind::answer, serial);
            reply.outcome = answer.ok                          ? frame::Outcome::answered
                            : answer.text == kTooLargeError ? frame::Outcome::tooLarge
                                                            : frame::Outcome::refused;
            reply.text = std::move(answer.text);
            state->write(connection, frame::encode(reply));
        });
        return;
    }
    case frame::Kind::send:
        answerLater(frame.name, frame.text.c_str(), peer, [](Answer) {});
        return;
    default:
        return close(connection, "Closed a page process's link: a frame that the app does not take");
    }
}

bool LinkServer::State::takeToken(const std::string& presented) {
    std::lock_guard lock(tokensMutex);
    // Every secret is compared, whichever matches.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (sameSecret(tokens[i], presented)) found = i;
    if (!found) return false;
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(*found));
    return true;
}

void LinkServer::State::welcome(const std::shared_ptr<Connection>& connection, const std::string& secret) {
    if (!takeToken(secret)) return refuse(connection, "a wrong secret");
    connection->authenticated = true;
    connection->reader.setLimit(frame::kMaximumBody);
    drop(connection->deadline);
    write(connection, frame::encode(frame::Frame(frame::Kind::welcome)));
}

void LinkServer::State::write(const std::shared_ptr<Connection>& connection, std::string bytes) {
    if (connection->closed) return;
    if (connection->queue.empty()) {
        const ssize_t n = ::send(connection->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(bytes.size())) return;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return close(connection, std::string("The page link lost a page process: ") + g_strerror(errno));
        if (n > 0) bytes.erase(0, static_cast<std::size_t>(n));
    }
    connection->queued += bytes.size();
    connection->queue.push_back(std::move(bytes));
    if (connection->queued > kMaximumQueued)
        return close(connection, "Closed a page process's link: it does not read what the app sends");
    if (connection->output) return;
    connection->output = g_unix_fd_source_new(connection->fd, G_IO_OUT);
    attach(connection->output, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
               auto* binding = static_cast<Binding*>(data);
               auto state = binding->state.lock();
               if (auto connection = state ? state->find(binding->peer) : nullptr) state->flush(connection);
               return G_SOURCE_CONTINUE;
           }),
           connection->peer);
}

void LinkServer::State::flush(const std::shared_ptr<Connection>& connection) {
    while (!connection->queue.empty()) {
        const std::string& front = connection->queue.front();
        const ssize_t n = ::send(connection->fd, front.data() + connection->queueOffset, front.size() - connection->queueOffset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            return close(connection, std::string("The page link lost a page process: ") + g_strerror(errno));
        }
        connection->queueOffset += static_cast<std::size_t>(n);
        connection->queued -= static_cast<std::size_t>(n);
        if (connection->queueOffset == front.size()) {
            connection->queue.pop_front();
            connection->queueOffset = 0;
        }
    }
    drop(connection->output);
}

void LinkServer::State::answerLater(const std::string& name, const char* argumentsText, Peer peer,
                                    std::function<void(Answer)> done) {
    auto it = handlers.find(name);
    if (it == handlers.end()) return done({false, "no such call: " + name});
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

LinkServer::LinkServer() : state_(std::make_shared<State>()) {}

LinkServer::~LinkServer() { stop(); }

bool LinkServer::start(const std::string& name) {
    state_->thread.assertHere("LinkServer::start");
    stop();
    if (state_->listen(name)) return true;
    state_->stop();
    return false;
}

void LinkServer::stop() {
    state_->thread.assertHere("LinkServer::stop");
    state_->stop();
}

const std::string& LinkServer::address() const { return state_->address; }

std::string LinkServer::issueToken() {
    std::array<unsigned char, kTokenBytes> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        // Without the kernel's randomness no secret is issued: nobody gets in.
        if (n <= 0) throw std::runtime_error("no randomness for the page link's secret");
        filled += static_cast<std::size_t>(n);
    }
    std::string token = hex(bytes.data(), bytes.size());
    std::lock_guard lock(state_->tokensMutex);
    state_->tokens.push_back(token);
    if (state_->tokens.size() > kOutstandingTokens) state_->tokens.pop_front();
    return token;
}

void LinkServer::handle(const std::string& name, Handler handler) {
    state_->thread.assertHere("LinkServer::handle");
    state_->handlers[name] = [handler = std::move(handler)](const nlohmann::json& arguments, Reply reply) {
        try {
            reply.answer(handler(arguments, reply.peer()));
        } catch (const std::exception& e) {
            reply.refuse(e.what());
        }
    };
}

void LinkServer::handleLater(const std::string& name, DeferredHandler handler) {
    state_->thread.assertHere("LinkServer::handleLater");
    state_->handlers[name] = std::move(handler);
}

std::vector<std::string> LinkServer::names() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : state_->handlers) names.push_back(name);
    return names;
}

bool LinkServer::handles(const std::string& name) const { return state_->handlers.count(name) > 0; }

void LinkServer::onPeerClosed(std::function<void(Peer)> handler) {
    state_->thread.assertHere("LinkServer::onPeerClosed");
    state_->peerClosedHandlers.push_back(std::move(handler));
}

std::size_t LinkServer::connectionCount() const { return state_->connections.size(); }

void LinkServer::setRefusalLogInterval(unsigned milliseconds) { state_->refusalLogInterval = milliseconds; }

void LinkServer::post(const std::string& name, const nlohmann::json& arguments) {
    state_->thread.assertHere("LinkServer::post");
    std::vector<Peer> peers;
    for (const auto& [peer, connection] : state_->connections)
        if (connection->authenticated) peers.push_back(peer);
    if (peers.empty()) return;
    const auto text = messageText(name, arguments);
    if (!text) return;
    const std::string bytes = frame::encode(frame::Frame(frame::Kind::message, 0, name, *text));
    for (Peer peer : peers)
        if (auto connection = state_->find(peer)) state_->write(connection, bytes);
}

void LinkServer::postTo(Peer peer, const std::string& name, const nlohmann::json& arguments) {
    state_->thread.assertHere("LinkServer::postTo");
    auto connection = state_->find(peer);
    if (!connection || !connection->authenticated) return;
    if (const auto text = messageText(name, arguments))
        state_->write(connection, frame::encode(frame::Frame(frame::Kind::message, 0, name, *text)));
}

void LinkServer::answerLater(const std::string& name, const char* argumentsText, Peer peer,
                             std::function<void(Answer)> done) {
    state_->thread.assertHere("LinkServer::answerLater");
    state_->answerLater(name, argumentsText, peer, std::move(done));
}

LinkServer::Answer LinkServer::answer(const std::string& name, const char* argumentsText, Peer peer) {
    auto result = std::make_shared<std::optional<Answer>>();
    answerLater(name, argumentsText, peer, [result](Answer answer) { *result = std::move(answer); });
    if (!*result) return {false, "the call is answered later"};
    return std::move(**result);
}

}  // namespace quillon::link
