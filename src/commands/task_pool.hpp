// A small fixed set of worker threads that runs the task commands.
//
// Tasks run in the order they were posted, each on whichever worker is free;
// nothing is serialised beyond that. A task must not let an exception escape;
// one that does is logged and dropped so the worker survives. Destroying the
// pool runs every task already posted, then joins the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace app_lib::commands {

class TaskPool {
  public:
    explicit TaskPool(std::size_t workers = 4);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task);

  private:
    void work(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::jthread> workers_;
};

} // namespace app_lib::commands
