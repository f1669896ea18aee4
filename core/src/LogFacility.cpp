/*
 * Records are queued and written to the sinks by a single worker thread, which works from a copy
 * of the sink list that it refreshes whenever sinksVersion_ changes. Each queued record gets a
 * sequence number from enqueued_, and after each batch the worker sets processed_, so synchronous
 * callers and flush() can wait for their own records. sinkMutex_ keeps the worker and inline
 * writes from using the sinks at the same time. Once shutdown() has drained the queue, stopped_ is
 * set and log() writes each record on the caller's thread.
 */
#include "quillon/core/LogFacility.h"

namespace quillon {

LogFacility::LogFacility() = default;

LogFacility::~LogFacility() { shutdown(); }

LogFacility& LogFacility::shared() {
    // Never destroyed, so that a line logged from another static destructor
    // still finds it; the guard drains the queue and stops the thread at exit.
    static LogFacility* const facility = new LogFacility;
    static const struct ExitGuard {
        ~ExitGuard() { facility->shutdown(); }
    } guard;
    return *facility;
}

void LogFacility::addSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
    // The version bump makes the worker copy the list again; hasSinks_ lets log() return without
    // taking the mutex when there are no sinks.
    ++sinksVersion_;
    hasSinks_.store(true, std::memory_order_release);
    startWorkerLocked();
}

void LogFacility::replaceSinks(std::vector<std::shared_ptr<LogSink>> sinks) {
    // Declared before the lock, so the replaced sinks are destroyed after mutex_ is released.
    std::vector<std::shared_ptr<LogSink>> old;
    std::lock_guard lock(mutex_);
    old.swap(sinks_);
    sinks_ = std::move(sinks);
    ++sinksVersion_;
    hasSinks_.store(!sinks_.empty(), std::memory_order_release);
    if (!sinks_.empty()) startWorkerLocked();
    // An idle worker has to wake to pick up the new list and its timers.
    if (workerIdle_) wake_.notify_one();
}

void LogFacility::startWorkerLocked() {
    // At most one worker is ever started, and none once shutdown has begun.
    if (workerId_ != std::thread::id() || stopping_) return;
    worker_ = std::thread([this] { run(); });
    workerId_ = worker_.get_id();
}

void LogFacility::log(LogRecord record, bool synchronous) {
    if (!hasSinks()) return;
    std::unique_lock lock(mutex_);
    if (stopped_) {
        lock.unlock();
        writeInline(record);
        return;
    }
    queue_.push_back(std::move(record));
    // With enqueued_ at 7, this record is number 8, and a synchronous caller waits until
    // processed_ reaches 8.
    const auto sequence = ++enqueued_;
    const bool wake = workerIdle_;
    workerIdle_ = false;  // one wake-up per idle period is enough
    // A sink that logs must not wait for its own thread.
    if (!synchronous || std::this_thread::get_id() == workerId_) {
        lock.unlock();
        if (wake) wake_.notify_one();
        return;
    }
    if (wake) wake_.notify_one();
    ++waiters_;
    // processed_ only moves forward when a whole batch is done, so earlier records are also
    // written when this wait ends.
    done_.wait(lock, [&] { return processed_ >= sequence; });
    --waiters_;
}

void LogFacility::flush() {
    std::unique_lock lock(mutex_);
    if (stopped_ || std::this_thread::get_id() == workerId_) return;
    // Waits for every record enqueued so far, not for records logged later.
    const auto sequence = enqueued_;
    ++waiters_;
    done_.wait(lock, [&] { return processed_ >= sequence; });
    --waiters_;
}

void LogFacility::shutdown() {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // No worker was ever started, so there is nothing to drain and later records go inline.
    if (workerId_ == std::thread::id()) {
        stopped_ = true;
        return;
    }
    wake_.notify_one();
    const bool self = std::this_thread::get_id() == workerId_;
    lock.unlock();
    // A sink that calls shutdown runs on the worker itself and cannot join its own thread.
    if (self) worker_.detach();
    else worker_.join();
    lock.lock();
    // Wakes callers still waiting; the worker has drained the queue before exiting.
    done_.notify_all();
}

void LogFacility::writeInline(const LogRecord& record) {
    std::vector<std::shared_ptr<LogSink>> sinks;
    {
        std::lock_guard lock(mutex_);
        sinks = sinks_;
    }
    std::lock_guard sinkLock(sinkMutex_);
    for (auto& sink : sinks) sink->write(record);
    for (auto& sink : sinks) sink->flush();
}

std::optional<std::chrono::steady_clock::time_point> LogFacility::earliestTimer(
    const std::vector<std::shared_ptr<LogSink>>& sinks) const {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (auto& sink : sinks)
        if (auto due = sink->nextTimer(); due && (!earliest || *due < *earliest)) earliest = due;
    return earliest;
}

void LogFacility::run() {
    std::vector<LogRecord> batch;
    std::vector<std::shared_ptr<LogSink>> sinks;
    std::uint64_t version = ~std::uint64_t{0};
    std::unique_lock lock(mutex_);
    for (;;) {
        if (version != sinksVersion_) {
            sinks = sinks_;
            version = sinksVersion_;
        }
        if (queue_.empty() && !stopping_) {
            workerIdle_ = true;
            auto ready = [&] { return !queue_.empty() || stopping_ || version != sinksVersion_; };
            // With a sink timer due, the wait ends at that time so onTimer runs even when no
            // records arrive.
            if (auto timer = earliestTimer(sinks)) wake_.wait_until(lock, *timer, ready);
            else wake_.wait(lock, ready);
            workerIdle_ = false;
            // A changed sink list is copied again before anything is written, and the timers are
            // recomputed.
            if (version != sinksVersion_) continue;
        }
        if (queue_.empty() && stopping_) {
            // From here on records are written on their callers' threads.
            stopped_ = true;
            break;
        }
        batch.swap(queue_);
        // enqueued_ and the queue are read under the same lock, so upTo numbers exactly the
        // records in this batch.
        const auto upTo = enqueued_;
        lock.unlock();
        {
            std::lock_guard sinkLock(sinkMutex_);
            for (const auto& record : batch)
                for (auto& sink : sinks) sink->write(record);
            // Sinks are flushed only after they received records, but due timers are checked on
            // every pass.
            if (!batch.empty())
                for (auto& sink : sinks) sink->flush();
            const auto now = std::chrono::steady_clock::now();
            for (auto& sink : sinks)
                if (auto due = sink->nextTimer(); due && *due <= now) sink->onTimer();
        }
        batch.clear();
        lock.lock();
        processed_ = upTo;
        if (waiters_) done_.notify_all();
    }
}

}  // namespace quillon
