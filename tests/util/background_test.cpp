/*
 * Checks that the owner of background threads can bound a task's time, stop and join its threads,
 * and log a task that throws. Tasks that must outlast a call block on their stop token, so they
 * end only when the owner asks them to. Promises and atomic counters tell the test how far the
 * threads have got.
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
using namespace std::chrono_literals;

namespace {

// Blocks until its stop token is asked to stop, as a long checkpoint or a
// slow network call would when it watches the token.
void wait_for_stop(std::stop_token stop) {
    std::mutex mutex;
    // Nothing notifies this condition and its predicate stays false, so only the token ends the
    // wait; the _any variant is the one whose wait accepts a stop token.
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
}

} // namespace

TEST(BackgroundThreads, BoundedRunReportsWhetherTheTaskFinished) {
    BackgroundThreads threads;
    std::atomic<int> runs = 0;
    EXPECT_TRUE(threads.run_within(10s, [&](std::stop_token) { ++runs; }));
    EXPECT_EQ(runs, 1);

    std::atomic<bool> stopped = false;
    // After 1 ms the call gives up waiting but leaves the task running. The task holds references
    // to locals of this test, so it must be joined before they go.
    EXPECT_FALSE(threads.run_within(1ms, [&](std::stop_token stop) {
        wait_for_stop(stop);
        stopped = stop.stop_requested();
    }));
    EXPECT_EQ(threads.running(), 1u); // still running, and still owned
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
                // The increment is atomic, so exactly one thread sees 3 and the promise is set
                // once; a second set_value would throw.
                if (++started == 3) all_started.set_value();
                wait_for_stop(stop);
                ++stopped;
            }));
        // Without this wait, shutdown could come before some tasks had begun.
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
    // Three tasks from the first block and one from the second.
    EXPECT_EQ(stopped, 4);
}

TEST(BackgroundThreads, FinishedThreadsAreJoinedAndAThrowingTaskIsLogged) {
    test_support::LogCapture logs;
    BackgroundThreads threads;
    ASSERT_TRUE(threads.start([](std::stop_token) { throw std::runtime_error("dysk pełny"); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(threads.start([](std::stop_token) {}));
    // No stop is requested here: the tasks end by themselves.
    threads.wait_idle();
    EXPECT_EQ(threads.running(), 0u);
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Error, "app_lib::util::background",
                              "Zadanie w tle przerwane wyjątkiem: dysk pełny"));
}
