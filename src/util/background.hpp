// Threads that outlive the call that started them, owned until shutdown,
// and a few workers behind a bounded queue for the jobs started per item.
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
#include <deque>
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

// A job per item (an invoice, an event) without a thread per item.
//
// Jobs start in the order they were posted, each on whichever worker is free,
// at most `workers` at once; a worker is started when a job finds none idle
// and stays until shutdown, so a queue that is never used starts no thread.
// At most `capacity` jobs wait: a post that finds the queue full waits until
// a worker takes one, so the producer is slowed and no job is dropped. Every
// accepted job runs exactly once and to its end: shutdown (or the destructor)
// refuses new jobs, lets the workers run those still waiting, then joins
// them, so its wait is bounded by the capacity. A job that throws is logged
// and its worker goes on. A job must not post to its own queue (a full one
// would wait for itself).
class WorkQueue {
  public:
    using Job = std::function<void()>;
    enum class Posted {
        Queued,
        // Queued after waiting for room, by the first post that found the
        // queue full since the queue last ran empty (a producer can say once
        // that it is being slowed).
        QueuedWhenFull,
        // Not queued and never run: after shutdown, or when no worker thread
        // could be started.
        Refused,
    };

    WorkQueue(std::size_t workers, std::size_t capacity);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    Posted post(Job job);
    // Waits until no job waits or runs.
    void wait_idle();
    void shutdown();

    std::size_t capacity() const { return capacity_; }
    // Worker threads started so far (never more than `workers`).
    std::size_t workers_started() const;
    // Posts waiting for room now.
    std::size_t posts_waiting() const;

  private:
    void work();

    const std::size_t max_workers_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable job_ready_;
    std::condition_variable room_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    std::vector<std::jthread> workers_;
    std::size_t started_ = 0;
    std::size_t idle_workers_ = 0;
    std::size_t posts_waiting_ = 0;
    bool closed_ = false;
    bool full_reported_ = false;
};

} // namespace app_lib::util
