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

    GMainContext* context = g_main_context_ref(g_main_context_default());
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queued;
    std::deque<std::function<void()>> ended;  // ends waiting for the main context
    std::size_t pending = 0;                  // queued, running or waiting to be handed back
    std::size_t unfinished = 0;               // queued or running
    bool closed = false;
    bool stopping = false;

    ~State() { g_main_context_unref(context); }

    // On the main context: every end handed back so far, in order.
    void handBack() {
        std::deque<std::function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(ended);
        }
        for (auto& done : taken) {
            runGuarded(done);
            done = nullptr;
            // Counted only once run, so that finish() waits for it.
            std::lock_guard lock(mutex);
            --pending;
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
        if (state->ended.size() > 1) continue;  // a hand-back is queued already
        // An idle source of its own: g_main_context_invoke() could run the end
        // here, on this thread, while nobody iterates the context.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer held) {
                static_cast<std::shared_ptr<State>*>(held)->get()->handBack();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<State>(state), [](gpointer held) { delete static_cast<std::shared_ptr<State>*>(held); });
        g_source_attach(source, state->context);
        g_source_unref(source);
    }
}

}  // namespace quillon
