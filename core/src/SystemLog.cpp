/*
 * Sends log messages to a replaceable sink, or to syslog when no sink is set. write first rewrites
 * each embedded NUL as a backslash and zero. Under the mutex it shares with setSink, it then hands
 * the message to the sink, or else logs it at the syslog priority mapped from its type.
 */
#include "quillon/core/SystemLog.h"

#include <mutex>
#include <string>
#include <syslog.h>

namespace quillon {
namespace {

// Never destroyed: the logging thread may still write while statics go at exit.
std::mutex& sinkMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
SystemLog::Sink& currentSink() {
    static auto* sink = new SystemLog::Sink;
    return *sink;
}

int priorityFor(SystemLog::Type type) {
    switch (type) {
        case SystemLog::Type::Debug: return LOG_DEBUG;
        case SystemLog::Type::Info: return LOG_INFO;
        case SystemLog::Type::Default: return LOG_NOTICE;
        case SystemLog::Type::Error: return LOG_ERR;
    }
    return LOG_NOTICE;
}

}  // namespace

void SystemLog::write(Type type, std::string_view message) {
    // syslog(3) takes a C string: a NUL would end the line there.
    std::string escaped;
    if (message.find('\0') != std::string_view::npos) {
        escaped = escapeNul(message);
        // message now views escaped, which lives until write returns.
        message = escaped;
    }
    {
        std::lock_guard lock(sinkMutex());
        if (auto& sink = currentSink()) {
            // The sink runs with the mutex held, so it must not call write or setSink.
            sink(type, message);
            return;
        }
    }
    // A view need not end in NUL, so syslog gets a terminated copy.
    std::string text(message);
    syslog(LOG_USER | priorityFor(type), "%s", text.c_str());
}

std::string SystemLog::escapeNul(std::string_view message) {
    std::string text;
    text.reserve(message.size() + 8);
    for (const char c : message) {
        if (c == '\0') text.append("\\0");
        else text.push_back(c);
    }
    return text;
}

void SystemLog::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

}  // namespace quillon
