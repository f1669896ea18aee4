#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace quillon {

// Runs jobs one at a time, in the order they were posted, on a thread of its
// own, and hands each job's end back to the thread-default main context of
// the thread that made the worker, in the same order (an end that runs a
// nested loop lets the ends after it run there, still in order). Slow work
// (an engine's end, the helper tool, fsync) runs there so that the main loop
// never waits for it, and what was asked first is done first.
//
// post(), close() and finish() are called on the thread that made the worker.
class SerialWorker {
public:
    SerialWorker();
    // Lets the jobs queued so far run to their end, then joins the thread;
    // the ends not yet handed back are dropped.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues the work; `done` then runs on the main context. Once closed, the
    // work is dropped unrun, and `done` with it (on the caller's thread).
    void post(std::function<void()> work, std::function<void()> done = {});
    // The same with the work's result handed to `done`.
    template <class T>
    void post(std::function<T()> work, std::function<void(T)> done) {
        auto result = std::make_shared<T>();
        post([work = std::move(work), result] { *result = work(); },
             [done = std::move(done), result] { done(std::move(*result)); });
    }

    // No later job runs: for the program's end, after its last job.
    void close();
    // Returns when every job queued so far has run. With runLoop (the
    // program's end, after its loop) the main context runs meanwhile, so the
    // window, the tray and the link still answer, and the jobs' ends are
    // handed back; without (the display's loss, where nothing of the display
    // may run) the caller's thread just waits and the ends stay queued.
    void finish(bool runLoop = true);
    // Jobs queued and not yet handed back.
    std::size_t pending() const;

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quillon
