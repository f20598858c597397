// A small fixed set of worker threads that runs the task commands.
//
// Tasks run in the order they were posted, each on whichever worker is free;
// nothing is serialised beyond that. A task must not let an exception escape;
// one that does is logged and dropped so the worker survives. Destroying the
// pool runs every task already posted, then joins the workers.
//
// Sizing: `command_workers` is one fewer than the database pool's connections
// (5), and a command holds at most one connection at a time, so every worker
// finds a connection free and no command waits on another worker. A command
// that calls another (the console and MCP layers do) runs it on its own
// thread instead of waiting for a worker (`runs_on_current_thread`).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace app_lib::commands {

inline constexpr std::size_t command_workers = 4;

class TaskPool {
  public:
    explicit TaskPool(std::size_t workers = command_workers);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task);

    // Whether the calling thread is one of this pool's workers.
    bool runs_on_current_thread() const noexcept;

  private:
    void work(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::jthread> workers_;
};

} // namespace app_lib::commands
