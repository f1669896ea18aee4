#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/link/Protocol.h"
#include "quillon/core/ThreadCheck.h"

namespace quillon::link {

// The link between the two processes: one Unix socket per page process, in a
// folder of the user's runtime folder that only the user may enter. Each
// frame carries its length first. Page to app: calls that block the page's
// calling thread until the app answers (the page reads the answer itself),
// and sends that are not answered. App to page: messages only; the app
// never waits for a page process. Only a page process that presents a secret
// that the app issued for it is let in.
//
// Calls and messages carry a name and JSON arguments; both ends keep coarse
// operations, since a call costs a round trip.

// The most that one call, answer or message may carry (its name and its
// arguments' JSON text). A frame's length is checked against it before
// anything is kept of the frame.
inline constexpr std::size_t kMaximumMessageSize = 64u << 20;

// A call or message that cannot fit; nothing was sent.
class MessageTooLarge : public std::length_error {
public:
    using std::length_error::length_error;
};

// A page process's connection as the app knows it; never reused within a
// run, so that what is kept for a connection that went reaches no other.
enum class Peer : std::uint64_t { none = 0 };

// How a call ended, as the page sees it: answered with its result, refused
// by the app (no such call, arguments it cannot read, a handler's failure),
// or not answered because the link is down.
enum class CallStatus { answered, refused, down };

template <class T>
class Result {
public:
    static Result answered(T value) {
        Result result(CallStatus::answered, {});
        result.value_ = std::move(value);
        return result;
    }
    static Result failed(CallStatus status, std::string reason) { return Result(status, std::move(reason)); }

    CallStatus status() const { return status_; }
    bool ok() const { return status_ == CallStatus::answered; }
    explicit operator bool() const { return ok(); }
    bool refused() const { return status_ == CallStatus::refused; }
    bool down() const { return status_ == CallStatus::down; }
    // The result; only when answered.
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    T value_or(T fallback) const { return ok() ? *value_ : std::move(fallback); }
    // Why there is no result.
    const std::string& error() const { return error_; }

private:
    Result(CallStatus status, std::string error) : status_(status), error_(std::move(error)) {}
    CallStatus status_;
    std::optional<T> value_;
    std::string error_;
};

namespace detail {
// The record that a handler takes: the type of its first parameter.
template <class F>
struct HandlerOf : HandlerOf<decltype(&F::operator())> {};
template <class R, class A, class B>
struct HandlerOf<R (*)(A, B)> {
    using Record = std::decay_t<A>;
};
template <class R, class C, class A, class B>
struct HandlerOf<R (C::*)(A, B) const> : HandlerOf<R (*)(A, B)> {};
template <class R, class C, class A, class B>
struct HandlerOf<R (C::*)(A, B)> : HandlerOf<R (*)(A, B)> {};
template <class R, class A>
struct HandlerOf<R (*)(A)> {
    using Record = std::decay_t<A>;
};
template <class R, class C, class A>
struct HandlerOf<R (C::*)(A) const> : HandlerOf<R (*)(A)> {};
template <class R, class C, class A>
struct HandlerOf<R (C::*)(A)> : HandlerOf<R (*)(A)> {};
}  // namespace detail

// A call's answer that its handler gives later, so that slow work never runs
// on the app's main loop. Move-only; the first answer or refusal counts and
// later ones are ignored. Dropped unanswered, it refuses the call, so a page
// never waits for an answer that nobody will give. It may travel, but is
// answered, refused or dropped on the thread of the main context that
// answers calls (checked); an answer for a connection that has gone is
// dropped.
class Reply {
public:
    // Where the answer's text goes: true with the result's JSON text, or false
    // with the error's text.
    using Sink = std::function<void(bool ok, std::string text)>;

    Reply() = default;
    Reply(Peer peer, Sink sink) : peer_(peer), sink_(std::move(sink)) { thread_.bindHere(); }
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
    Peer peer_ = Peer::none;
    Sink sink_;
    ThreadCheck thread_;
};

// The app side: listens on a socket in the user's runtime folder and answers
// calls on the main context that started it, from that context's loop (no
// thread of its own). Used on that context's thread only (checked), but for
// issueToken().
class LinkServer {
public:
    using Peer = link::Peer;
    using Handler = std::function<nlohmann::json(const nlohmann::json& arguments, Peer peer)>;
    // A handler that answers later, through the reply it keeps.
    using DeferredHandler = std::function<void(const nlohmann::json& arguments, Reply reply)>;

    LinkServer();
    ~LinkServer();
    LinkServer(const LinkServer&) = delete;
    LinkServer& operator=(const LinkServer&) = delete;

    // Starts listening in <runtime folder>/<name> (made 0700); false when that
    // fails.
    bool start(const std::string& name);
    // Tells every page process that the link closes, closes every connection
    // and removes the socket (and its folder when nothing else is in it).
    void stop();
    // The address that a page process connects to (empty before start()).
    const std::string& address() const;
    // A new secret (random, 256 bits, as hex text) that lets one page
    // process in once; a connection that presents no issued secret is
    // closed and logged. Only the latest few unused secrets are kept. Any
    // thread.
    std::string issueToken();

    // The answer to one declared call (Protocol.h), the one that the
    // handler's first parameter names: handler(const Call&, Peer) returns
    // the call's Result. Arguments that do not fit the declaration, a handler
    // that throws, or an answer too large for the link refuse the call.
    template <class F>
    void handle(F handler) {
        using C = typename detail::HandlerOf<F>::Record;
        static_assert(Call<C>, "handle() takes a handler of a declared call");
        handle(std::string(C::kName), [handler = std::move(handler)](const nlohmann::json& arguments, Peer peer) {
            return encode<typename C::Result>(handler(decode<C>(arguments), peer));
        });
    }
    // The same for a call whose answer may come later: handler(const Call&,
    // Reply). A handler that throws before it has answered refuses the call.
    template <class F>
    void handleLater(F handler) {
        using C = typename detail::HandlerOf<F>::Record;
        static_assert(Call<C>, "handleLater() takes a handler of a declared call");
        handleLater(std::string(C::kName), [handler = std::move(handler)](const nlohmann::json& arguments, Reply reply) {
            std::optional<C> call;
            try {
                call = decode<C>(arguments);
            } catch (const BadArguments& e) {
                return reply.refuse(e.what());
            }
            handler(*call, std::move(reply));
        });
    }
    // The same by name, with the arguments as they came (the link's own tests).
    void handle(const std::string& name, Handler handler);
    void handleLater(const std::string& name, DeferredHandler handler);
    // Whether calls of the name are answered.
    bool handles(const std::string& name) const;

    // A message to every connected page process, or to one; never waits (what
    // a page process does not read yet waits in the app, up to a bound past
    // which its connection is closed). A message too large for the link is
    // dropped with a log line.
    template <Message M>
    void post(const M& message) {
        post(std::string(M::kName), encode(message));
    }
    template <Message M>
    void postTo(Peer peer, const M& message) {
        postTo(peer, std::string(M::kName), encode(message));
    }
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
    // Runs when a page process's connection closes (it ended, crashed or was
    // closed for a broken frame).
    void onPeerClosed(std::function<void(Peer)> handler);

    std::size_t connectionCount() const;
    // How often the refusals of connections are counted in the system log
    // (a minute; shorter in tests). Before start().
    void setRefusalLogInterval(unsigned milliseconds);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The page side: one connection per page process. Calls are written and
// their answers read on the calling thread (one call at a time; a second
// thread waits); messages of the app are handed to their handlers on the
// main context of the thread that connected, also those read while a call
// waited. A lost connection is not made again: the link is down from then
// on, the loss is logged once and the handler of the loss runs.
class LinkClient {
public:
    using MessageHandler = std::function<void(const nlohmann::json& arguments)>;

    LinkClient();
    ~LinkClient();
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;

    // Connects to the app and presents the secret; true once the app let it
    // in. Messages are heard on the calling thread's default main context.
    bool connect(const std::string& address, const std::string& token);
    bool connected() const;

    // A declared call that waits for the app's answer, however long the app
    // takes. MessageTooLarge when the call or its answer cannot fit the link.
    // An answer that does not fit the call's declared result counts as refused.
    template <Call C>
    Result<typename C::Result> call(const C& arguments) {
        return read<typename C::Result>(request(std::string(C::kName), encode(arguments)));
    }
    // A declared call that does not wait for its answer (its order among the
    // calls is kept); MessageTooLarge as for call().
    template <Call C>
    void send(const C& arguments) {
        send(std::string(C::kName), encode(arguments));
    }
    // The handler of a declared message: handler(const Message&). A message
    // that does not fit its declaration, or that its handler cannot take (it
    // throws), is dropped with a log line.
    template <class F>
    void on(F handler) {
        using M = typename detail::HandlerOf<F>::Record;
        static_assert(Message<M>, "on() takes a handler of a declared message");
        on(std::string(M::kName), [handler = std::move(handler)](const nlohmann::json& arguments) {
            handler(decode<M>(arguments));
        });
    }

    // The same by name, with JSON as it crosses the link.
    Result<nlohmann::json> request(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object());
    void send(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object());
    void on(const std::string& name, MessageHandler handler);
    // A result of its declared type from an answer's JSON.
    template <class T>
    static Result<T> read(const Result<nlohmann::json>& answer) {
        if (!answer) return Result<T>::failed(answer.status(), answer.error());
        auto value = codec::Kind<T>::read(*answer);
        if (!value) return Result<T>::failed(CallStatus::refused, "the answer does not fit its declaration");
        return Result<T>::answered(std::move(*value));
    }
    // Hands a message of the app to its handler, as the link does; open for
    // tests and fuzzing without a socket.
    void receive(const std::string& name, const char* argumentsText);
    // What runs once when the connection is lost (not when it is closed
    // here), on the thread that found the loss, with its reason.
    void onLost(std::function<void(const std::string& reason)> handler);

    // The page process's connection.
    static LinkClient& shared();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillon::link
