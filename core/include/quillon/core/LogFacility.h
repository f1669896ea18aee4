#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillon {

// One line handed to the logging facility, stamped when it is made.
struct LogRecord {
    std::string message;
    int flag = 0;        // one of Logger::Flag
    int levelMask = 0;   // the facility's level mask at the time of the call
    int context = 0;
    const char* file = "";
    const char* function = "";
    int line = 0;
    std::chrono::system_clock::time_point timestamp;
};

// A destination of log lines. Every call comes from the facility's own thread
// (or, once the facility has shut down, from the logging thread under a lock),
// so a sink needs no locking of its own.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
    // After each batch of records.
    virtual void flush() {}
    // When the sink's timer is due next; none by default.
    virtual std::optional<std::chrono::steady_clock::time_point> nextTimer() const { return std::nullopt; }
    virtual void onTimer() {}
};

// Serialises the sinks on a thread of its own. Asynchronous records return at
// once; a synchronous one returns after every sink has taken it, in order with
// everything handed over before it.
class LogFacility {
public:
    LogFacility();
    ~LogFacility();
    LogFacility(const LogFacility&) = delete;
    LogFacility& operator=(const LogFacility&) = delete;

    // The process's facility; it drains its queue and stops its thread at exit.
    static LogFacility& shared();

    void addSink(std::shared_ptr<LogSink> sink);
    // Puts other sinks in place of all current ones (a process that forwards
    // its lines elsewhere, or none).
    void replaceSinks(std::vector<std::shared_ptr<LogSink>> sinks);
    bool hasSinks() const { return hasSinks_.load(std::memory_order_acquire); }

    // Records handed over while there is no sink are dropped.
    void log(LogRecord record, bool synchronous);
    // Waits until everything handed over so far has reached the sinks.
    void flush();
    // Drains the queue and stops the thread; later records are written on the
    // caller's thread.
    void shutdown();

private:
    void startWorkerLocked();
    void run();
    void writeInline(const LogRecord& record);
    std::optional<std::chrono::steady_clock::time_point> earliestTimer(
        const std::vector<std::shared_ptr<LogSink>>& sinks) const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<LogRecord> queue_;
    std::vector<std::shared_ptr<LogSink>> sinks_;
    std::uint64_t sinksVersion_ = 0;
    std::uint64_t enqueued_ = 0;
    std::uint64_t processed_ = 0;
    int waiters_ = 0;
    bool workerIdle_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    std::atomic<bool> hasSinks_{false};
    std::thread worker_;
    std::thread::id workerId_;
    // Held while sinks are called, by the thread or by an inline writer.
    std::mutex sinkMutex_;
};

}  // namespace quillon
