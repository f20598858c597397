// Threads that outlive the call that started them, owned until shutdown.
//
// Every thread is a std::jthread started here and kept here: `shutdown()` (or
// the destructor) asks each to stop through its stop token and joins it, so no
// thread of the process is ever left running unowned. A task that can block
// for long watches its stop token (a std::stop_callback that interrupts the
// blocking call, or a check between steps). Threads that have finished are
// joined and dropped when the next one starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace app_lib::util {

using BackgroundTask = std::function<void(std::stop_token)>;

class BackgroundThreads {
  public:
    BackgroundThreads() = default;
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Starts the task on a thread of its own. After shutdown nothing starts
    // and false is returned; so it is when the system refuses a thread.
    bool start(BackgroundTask task);

    // Runs the task on a thread of its own and waits for it at most `limit`:
    // true when it finished within the limit; false when it is still running
    // (it goes on, owned here, until it ends or shutdown stops it) or when
    // nothing could start after shutdown.
    bool run_within(std::chrono::milliseconds limit, BackgroundTask task);

    // Waits until every thread started so far has finished.
    void wait_idle();

    // Refuses new threads, asks every running one to stop and joins them all.
    void shutdown();

    // Threads whose task has not finished yet.
    std::size_t running() const;

  private:
    struct Entry {
        std::jthread thread;
        bool finished = false;
    };
    void join_finished_locked();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> threads_;
    bool closed_ = false;
};

} // namespace app_lib::util
