#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>

#include "quillon/core/SerialWorker.h"
#include "quillon/core/SystemLog.h"

using namespace quillon;

namespace {

// What ran, from any thread, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
};

}  // namespace

// Jobs run one at a time in the order posted, off the caller's thread; their
// ends come back on the main context, in the same order, also after a job
// that threw.
TEST(SerialWorker, RunsJobsInOrderOffTheLoopAndHandsTheirEndsBackOnIt) {
    SerialWorker worker;
    Journal journal;
    std::vector<std::string> logged;
    SystemLog::setSink([&](SystemLog::Type, std::string_view line) { logged.emplace_back(line); });
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> running{0};
    bool overlapped = false, endsOnMain = true;
    for (int i = 0; i < 4; ++i) {
        worker.post(
            [&, i] {
                if (running++ > 0) overlapped = true;
                journal.add("work " + std::to_string(i));
                EXPECT_NE(std::this_thread::get_id(), mainThread);
                --running;
                if (i == 1) throw std::runtime_error("a failing job");
            },
            [&, i] {
                endsOnMain = endsOnMain && std::this_thread::get_id() == mainThread;
                journal.add("done " + std::to_string(i));
            });
    }
    worker.post(std::function<int()>([] { return 42; }), std::function<void(int)>([&](int v) {
                    journal.add("result " + std::to_string(v));
                }));
    worker.finish();
    EXPECT_EQ(worker.pending(), 0u);
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(endsOnMain);
    std::vector<std::string> works, dones;
    for (const auto& entry : journal.entries) (entry.starts_with("work") ? works : dones).push_back(entry);
    EXPECT_EQ(works, (std::vector<std::string>{"work 0", "work 1", "work 2", "work 3"}));
    EXPECT_EQ(dones, (std::vector<std::string>{"done 0", "done 1", "done 2", "done 3", "result 42"}));
    SystemLog::setSink({});
    EXPECT_EQ(logged, std::vector<std::string>{"Exception thrown: a failing job"});
}

// Once closed, nothing more runs: the program's last job stays its last.
TEST(SerialWorker, AClosedWorkerDropsLaterJobs) {
    SerialWorker worker;
    Journal journal;
    worker.post([&] { journal.add("before"); }, [&] { journal.add("before done"); });
    worker.close();
    bool dropped = false;
    {
        auto held = std::shared_ptr<int>(new int(0), [&](int* p) {
            dropped = true;
            delete p;
        });
        worker.post([&, held] { journal.add("after"); }, [&, held] { journal.add("after done"); });
    }
    EXPECT_TRUE(dropped);  // released at once, on the caller's thread
    worker.finish();
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"before", "before done"}));
}

// Without the loop (the display's loss, inside a dispatch) finish() waits for
// the work without running the context: the ends stay queued.
TEST(SerialWorker, FinishWithoutTheLoopWaitsAndLeavesTheEndsQueued) {
    SerialWorker worker;
    Journal journal;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    struct Data {
        SerialWorker* worker;
        Journal* journal;
        GMainLoop* loop;
    } data{&worker, &journal, loop};
    g_idle_add(
        [](gpointer held) {
            auto* d = static_cast<Data*>(held);
            d->worker->post(
                [d] { d->journal->add("work"); },
                [d] { d->journal->add("done"); });
            d->worker->finish(false);
            d->journal->add("finished");
            g_main_loop_quit(d->loop);
            return G_SOURCE_REMOVE;
        },
        &data);
    g_main_loop_run(loop);
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"work", "finished"}));
    worker.finish();  // outside any dispatch: the end is handed back
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"work", "finished", "done"}));
    g_main_loop_unref(loop);
}

// The worker's owner may be gone once the worker is: an end that was not
// handed back before the worker went never runs (its captures are let go).
TEST(SerialWorker, EndsNotHandedBackWhenTheWorkerGoesAreDropped) {
    bool ran = false, released = false;
    {
        SerialWorker worker;
        auto held = std::shared_ptr<int>(new int(0), [&](int* p) {
            released = true;
            delete p;
        });
        worker.post([] {}, [&ran, held] { ran = true; });
        held.reset();
        worker.finish(false);  // the work has run; its end waits for the loop
    }
    EXPECT_TRUE(released);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
}

// An end that runs a nested main loop (a dialog, a synchronous wait) lets the
// ends queued after it run inside that loop, still in the order posted.
TEST(SerialWorker, AnEndThatRunsANestedLoopKeepsTheOrder) {
    SerialWorker worker;
    std::vector<std::string> ends;
    std::mutex mutex;
    std::condition_variable changed;
    bool thirdStarted = false, thirdMayEnd = false;
    worker.post([] {}, [&] {
        ends.push_back("A");
        {
            std::lock_guard lock(mutex);
            thirdMayEnd = true;
        }
        changed.notify_all();
        const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (ends.size() < 3 && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
    });
    worker.post([] {}, [&] { ends.push_back("B"); });
    worker.post(
        [&] {
            // A's and B's ends are queued before this work starts; this end
            // comes while A's runs.
            std::unique_lock lock(mutex);
            thirdStarted = true;
            changed.notify_all();
            changed.wait(lock, [&] { return thirdMayEnd; });
        },
        [&] { ends.push_back("C"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return thirdStarted; }))
            << "the third job did not start";
    }
    worker.finish();
    EXPECT_EQ(ends, (std::vector<std::string>{"A", "B", "C"}));
}

// As with GTask: the ends go to the main context that was the thread's
// default where the worker was made, not the process's global default.
TEST(SerialWorker, EndsGoToTheMainContextOfTheThreadThatMadeTheWorker) {
    std::atomic<bool> ranThere{false}, ranOnThatThread{false};
    std::thread owner([&] {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        {
            SerialWorker worker;
            const auto self = std::this_thread::get_id();
            worker.post([] {}, [&] {
                ranThere = g_main_context_is_owner(context);
                ranOnThatThread = std::this_thread::get_id() == self;
            });
            const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
            while (worker.pending() > 0 && g_get_monotonic_time() < until) g_main_context_iteration(context, FALSE);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    owner.join();
    EXPECT_TRUE(ranOnThatThread) << "the end did not run on the thread that made the worker";
    EXPECT_TRUE(ranThere) << "the end did not run from that thread's context";
    // Nothing was left for the global default context.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}
