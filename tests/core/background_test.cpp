/*
 * Checks the owner of background threads and the bounded work queue on real threads. A thread's
 * task receives a stop token and is expected to watch it, since shutdown requests a stop and then
 * joins; the queue's jobs get no token, and shutdown runs those already accepted. Promises, a gate
 * and polled counters fix the order of events between threads, so a test acts only once the others
 * have reached a known point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "util/background.hpp"

using app_lib::util::BackgroundThreads;
using app_lib::util::WorkQueue;
using namespace std::chrono_literals;

namespace {

// Blocks until its stop token is asked to stop, as a long checkpoint or a
// slow network call would when it watches the token.
void wait_for_stop(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is always false and nobody notifies, so only the stop token can end the wait.
    // A stop requested before the call returns at once, so it cannot be missed.
    never.wait(lock, stop, [] { return false; });
}

} // namespace

TEST(BackgroundThreads, BoundedRunReportsWhetherTheTaskFinished) {
    BackgroundThreads threads;
    std::atomic<int> runs = 0;
    EXPECT_TRUE(threads.run_within(10s, [&](std::stop_token) { ++runs; }));
    EXPECT_EQ(runs, 1);

    std::atomic<bool> stopped = false;
    // The task cannot end by itself, so the 1 ms limit must run out. A false result means only
    // that the caller stopped waiting; the task continues until shutdown asks it to stop.
    EXPECT_FALSE(threads.run_within(1ms, [&](std::stop_token stop) {
        wait_for_stop(stop);
        stopped = stop.stop_requested();
    }));
    EXPECT_EQ(threads.running(), 1u); // still running, and still owned
    // Must come before the end of the scope: stopped is declared after threads and so destroyed
    // first, and a task still running would write to a dead variable.
    threads.shutdown();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(threads.running(), 0u);
}

TEST(BackgroundThreads, ShutdownStopsAndJoinsEveryThreadAndRefusesNewOnes) {
    std::atomic<int> stopped = 0;
    std::promise<void> all_started;
    std::atomic<int> started = 0;
    {
        BackgroundThreads threads;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(threads.start([&](std::stop_token stop) {
                // The atomic increment lets exactly one task see 3, so the promise is set once; a
                // second set_value would throw.
                if (++started == 3) all_started.set_value();
                wait_for_stop(stop);
                ++stopped;
            }));
        // Shutdown may begin only when all three tasks run, so that the count of 3 shows running
        // tasks being stopped and joined.
        all_started.get_future().wait();
        threads.shutdown();
        EXPECT_EQ(stopped, 3);
        bool ran = false;
        EXPECT_FALSE(threads.start([&](std::stop_token) { ran = true; }));
        EXPECT_FALSE(threads.run_within(1s, [&](std::stop_token) { ran = true; }));
        EXPECT_FALSE(ran);
    }
    // The destructor of an owner never shut down does the same.
    std::promise<void> running;
    {
        BackgroundThreads threads;
        ASSERT_TRUE(threads.start([&](std::stop_token stop) {
            running.set_value();
            wait_for_stop(stop);
            ++stopped;
        }));
        running.get_future().wait();
    }
    // Three from the explicit shutdown and one from the destructor, which must have joined its
    // thread for the count to be final here.
    EXPECT_EQ(stopped, 4);
}

TEST(BackgroundThreads, FinishedThreadsAreJoinedAndAThrowingTaskIsLogged) {
    test_support::LogCapture logs;
    BackgroundThreads threads;
    // An exception leaving a thread's function would end the whole program, so the owner has to
    // catch and log it. The tasks started afterwards show that it still accepts work.
    ASSERT_TRUE(threads.start([](std::stop_token) { throw std::runtime_error("dysk pełny"); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(threads.start([](std::stop_token) {}));
    threads.wait_idle();
    EXPECT_EQ(threads.running(), 0u);
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Error, "app_lib::util::background",
                              "Zadanie w tle przerwane wyjątkiem: dysk pełny"));
}

namespace {

// Holds every job that calls wait() until open() is called.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        // Counts arrivals and is not lowered when a job leaves, so wait_for_waiting() asks how
        // many have ever come. Jobs and tests wait on the same condition variable, hence
        // notify_all.
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        // The gate stays open for good; a job that arrives later passes without blocking.
        open_ = true;
        changed_.notify_all();
    }
    void wait_for_waiting(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

} // namespace

TEST(WorkQueue, RunsEveryJobOnceOnAtMostItsWorkers) {
    // Three workers and room for 100 jobs: the 50 posts below cannot fill the queue, so each must
    // return Queued.
    WorkQueue queue(3, 100);
    EXPECT_EQ(queue.workers_started(), 0u); // nothing posted, no thread
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> running = 0, most = 0;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(queue.post([&, i] {
            const int now = ++running;
            int seen = most;
            // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
            // once another job has recorded a value at least as high.
            while (seen < now && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --running;
            std::lock_guard lock(mutex);
            ran.push_back(i);
        }),
                  WorkQueue::Posted::Queued);
    // After this no job is running, so ran can be read without the mutex. It is sorted because
    // three workers finish in no fixed order.
    queue.wait_idle();
    std::sort(ran.begin(), ran.end());
    std::vector<int> all(50);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(ran, all);
    EXPECT_LE(most, 3);
    EXPECT_LE(queue.workers_started(), 3u);
}

namespace {
// Returns once `count` posts wait for room in the queue.
void wait_for_posters(const WorkQueue& queue, std::size_t count) {
    while (queue.posts_waiting() < count) std::this_thread::yield();
}
} // namespace

TEST(WorkQueue, AFullQueueMakesThePosterWaitAndSaysSoOncePerRun) {
    // One worker and room for two. The job being run does not take up room, so it takes three
    // posts before the next one must wait.
    WorkQueue queue(1, 2);
    std::atomic<int> done = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first full run" : "full again after the queue ran empty");
        Gate gate;
        ASSERT_EQ(queue.post([&] { gate.wait(); }), WorkQueue::Posted::Queued);
        gate.wait_for_waiting(1); // the worker holds it; two more fill the queue
        ASSERT_EQ(queue.post([&] { ++done; }), WorkQueue::Posted::Queued);
        ASSERT_EQ(queue.post([&] { ++done; }), WorkQueue::Posted::Queued);
        // The main thread is about to block in post(), so another thread has to open the gate, and
        // only after the post is seen waiting.
        std::jthread opener([&] {
            wait_for_posters(queue, 1);
            gate.open();
        });
        EXPECT_EQ(queue.post([&] { ++done; }), WorkQueue::Posted::QueuedWhenFull);
        opener.join();
        // Runs the queue empty, which ends the full run; the next round is then reported as full
        // again. It also lets the jobs finish before their gate is destroyed. Three counted jobs
        // in each of two rounds give 6.
        queue.wait_idle();
    }
    EXPECT_EQ(done, 6);

    // Within one full run only the first waiting post says so.
    Gate gate;
    ASSERT_EQ(queue.post([&] { gate.wait(); }), WorkQueue::Posted::Queued);
    gate.wait_for_waiting(1);
    ASSERT_EQ(queue.post([] {}), WorkQueue::Posted::Queued);
    ASSERT_EQ(queue.post([] {}), WorkQueue::Posted::Queued);
    std::vector<WorkQueue::Posted> late(2);
    std::jthread producer([&] {
        for (auto& posted : late) posted = queue.post([] {});
    });
    // Opening earlier could free a place before the producer's first post, which would then not
    // find the queue full.
    wait_for_posters(queue, 1);
    gate.open();
    // Joined before late is read, as the producer writes its elements.
    producer.join();
    EXPECT_EQ(late, (std::vector{WorkQueue::Posted::QueuedWhenFull, WorkQueue::Posted::Queued}));
}

TEST(WorkQueue, ShutdownRunsWhatWaitsAndRefusesTheRest) {
    test_support::LogCapture logs;
    std::atomic<int> done = 0;
    {
        WorkQueue queue(1, 1);
        Gate gate;
        ASSERT_EQ(queue.post([&] {
            gate.wait();
            throw std::runtime_error("dysk pełny");
        }),
                  WorkQueue::Posted::Queued);
        gate.wait_for_waiting(1);
        ASSERT_EQ(queue.post([&] { ++done; }), WorkQueue::Posted::Queued);
        // A post that waits for room when shutdown comes is refused.
        std::optional<WorkQueue::Posted> waiting;
        // Adds 100 so that a wrongly accepted job would show clearly, as 101 instead of 1.
        std::jthread poster([&] { waiting = queue.post([&] { done += 100; }); });
        // Must come before the opener starts, since the opener's own posts also wait and would be
        // counted.
        wait_for_posters(queue, 1);
        std::jthread opener([&] {
            // Opened only once shutdown has begun: nothing else could be queued by then.
            while (queue.post([] {}) != WorkQueue::Posted::Refused) {
            }
            gate.open();
        });
        // Blocks until the worker has finished, and the worker is held at the gate, so the opening
        // has to come from another thread.
        queue.shutdown(); // the waiting job still runs, after the one that throws
        poster.join();
        EXPECT_EQ(waiting, WorkQueue::Posted::Refused);
        // Only the job queued before shutdown counted: the first threw without touching done, and
        // the waiting post was refused.
        EXPECT_EQ(done, 1);
        EXPECT_EQ(queue.post([&] { ++done; }), WorkQueue::Posted::Refused);
        queue.wait_idle();
        EXPECT_EQ(done, 1);
    }
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Error, "app_lib::util::background",
                              "Zadanie w tle przerwane wyjątkiem: dysk pełny"));

    // The destructor of a queue never shut down does the same.
    Gate gate;
    std::jthread opener([&] {
        gate.wait_for_waiting(1);
        gate.open();
    });
    {
        WorkQueue queue(2, 10);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(queue.post([&] { ++done; }), WorkQueue::Posted::Queued);
        // The last job may still be held when the block ends, and the destructor then has to wait
        // for it. The 1 from before, five plain jobs and this one make 7.
        ASSERT_EQ(queue.post([&] {
            gate.wait();
            ++done;
        }),
                  WorkQueue::Posted::Queued);
    }
    EXPECT_EQ(done, 7);
}
