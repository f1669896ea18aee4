#include "quillon/core/SerialWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <glib.h>

#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/SystemLog.h"

namespace quillon {
namespace {

// A job's failure is its own: logged, and the jobs after it still run.
void runGuarded(const std::function<void()>& block) {
    if (!block) return;
    try {
        OCExceptionHandler::execute(block);
    } catch (const std::exception& e) {
        SystemLog::log("Exception thrown: %@", {e.what()});
    } catch (...) {
        SystemLog::log("Exception thrown: %@", {"unknown exception"});
    }
}

}  // namespace

// Shared by the worker, its thread and the hand-backs queued on the context,
// so that none of them outlives what it uses.
struct SerialWorker::State {
    struct Job {
        std::function<void()> work;
        std::function<void()> done;
    };

    // The maker's thread-default context, as GTask does: a worker made on
    // another thread's loop hands its ends back there.
    GMainContext* context = g_main_context_ref_thread_default();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queued;
    std::deque<std::function<void()>> ended;  // ends waiting for the main context
    std::size_t pending = 0;                  // queued, running or waiting to be handed back
    std::size_t unfinished = 0;               // queued or running
    bool closed = false;
    bool stopping = false;
    bool dropped = false;       // the worker is gone: no end runs any more
    bool handBackQueued = false;  // a hand-back is attached and has not started

    ~State() { g_main_context_unref(context); }

    // With the mutex held: makes sure that a hand-back will run.
    void queueHandBack(const std::shared_ptr<State>& self) {
        if (handBackQueued) return;
        handBackQueued = true;
        // An idle source of its own: g_main_context_invoke() could run the end
        // on the worker's thread, while nobody iterates the context.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer held) {
                handBack(*static_cast<std::shared_ptr<State>*>(held));
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<State>(self), [](gpointer held) { delete static_cast<std::shared_ptr<State>*>(held); });
        g_source_attach(source, context);
        g_source_unref(source);
    }

    // On the main context: the ends handed back so far, one at a time and in
    // order. Before an end runs, the next one has a hand-back of its own, so
    // that a nested loop in the end runs the ends after it, in order, rather
    // than those that come later.
    static void handBack(const std::shared_ptr<State>& self) {
        std::unique_lock lock(self->mutex);
        self->handBackQueued = false;
        while (!self->dropped && !self->ended.empty()) {
            std::function<void()> done = std::move(self->ended.front());
            self->ended.pop_front();
            if (!self->ended.empty()) self->queueHandBack(self);
            lock.unlock();
            runGuarded(done);
            done = nullptr;
            lock.lock();
            // Counted only once run, so that finish() waits for it.
            --self->pending;
        }
    }
};

SerialWorker::SerialWorker() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { run(state); });
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    thread_.join();
    // What the owner asked to run when a job ended may use the owner, which
    // goes with the worker.
    std::deque<std::function<void()>> ends;
    {
        std::lock_guard lock(state_->mutex);
        state_->dropped = true;
        ends.swap(state_->ended);
        state_->pending -= ends.size();
    }
}

void SerialWorker::post(std::function<void()> work, std::function<void()> done) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->queued.push_back({std::move(work), std::move(done)});
        ++state_->pending;
        ++state_->unfinished;
    }
    state_->changed.notify_all();
}

void SerialWorker::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
}

std::size_t SerialWorker::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending;
}

void SerialWorker::finish(bool runLoop) {
    if (runLoop && g_main_context_acquire(state_->context)) {
        while (pending() > 0) g_main_context_iteration(state_->context, TRUE);
        g_main_context_release(state_->context);
        return;
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->unfinished == 0; });
}

void SerialWorker::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->stopping || !state->queued.empty(); });
        if (state->queued.empty()) return;
        State::Job job = std::move(state->queued.front());
        state->queued.pop_front();
        lock.unlock();
        runGuarded(job.work);
        job.work = nullptr;
        lock.lock();
        state->ended.push_back(std::move(job.done));
        --state->unfinished;
        state->changed.notify_all();
        state->queueHandBack(state);
    }
}

}  // namespace quillon
