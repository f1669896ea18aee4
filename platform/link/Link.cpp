/*
 * Writes whole byte strings to a socket and implements Reply, which holds a call's sink until the
 * call is answered or refused once. A moved-from Reply loses its sink, so only one Reply can still
 * answer; one that is dropped or overwritten while pending refuses the call.
 */
#include "platform/link/Link.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

#include "platform/link/LinkInternal.h"

namespace quillon::link {

// Retries until every byte is sent, waiting for POLLOUT on EAGAIN; MSG_NOSIGNAL turns a closed
// peer into an error instead of SIGPIPE, and false leaves errno set.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd wait{fd, POLLOUT, 0};
            ::poll(&wait, 1, -1);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

Reply::Reply(Reply&& other) noexcept : peer_(other.peer_), sink_(std::move(other.sink_)), thread_(other.thread_) {
    other.sink_ = nullptr;
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (sink_) refuse("the call was not answered");
        peer_ = other.peer_;
        sink_ = std::move(other.sink_);
        thread_ = other.thread_;
        other.sink_ = nullptr;
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) refuse("the call was not answered");
}

void Reply::answer(const nlohmann::json& result) {
    if (!sink_) return;
    thread_.assertHere("Reply::answer");
    Sink sink = std::move(sink_);
    // Cleared before the sink runs, so a nested answer or refuse from within it returns early.
    sink_ = nullptr;
    if (!mayFitTheLink({}, result, kMaximumMessageSize)) return sink(false, kTooLargeError);
    std::string text = jsonText(result);
    if (text.size() > kMaximumMessageSize) sink(false, kTooLargeError);
    else sink(true, std::move(text));
}

void Reply::refuse(const std::string& reason) {
    if (!sink_) return;
    thread_.assertHere("Reply::refuse");
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    sink(false, reason);
}

}  // namespace quillon::link
