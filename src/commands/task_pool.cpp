/*
 * Runs posted tasks on worker threads that share one locked queue. A thread-local pointer marks
 * each worker with its pool, which lets a caller detect that it is already on one.
 */
#include "commands/task_pool.hpp"

#include <exception>

#include "util/log.hpp"

namespace app_lib::commands {

namespace {
thread_local const TaskPool* current_pool = nullptr;
}

TaskPool::TaskPool(std::size_t workers) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

TaskPool::~TaskPool() {
    // Every worker is told to stop before the first join, so they drain the remaining queue
    // together.
    for (auto& worker : workers_) worker.request_stop();
    ready_.notify_all();
    workers_.clear(); // joins
}

void TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
}

// On a thread that belongs to no pool the pointer is null, so the answer is false.
bool TaskPool::runs_on_current_thread() const noexcept { return current_pool == this; }

void TaskPool::work(std::stop_token stop) {
    current_pool = this;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // Wakes for a task or a stop request.
            ready_.wait(lock, stop, [this] { return !queue_.empty(); });
            // Posted tasks still run after a stop request; only an empty queue ends the worker.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // The lock is released by now, so a long task does not hold up posting or other workers.
        try {
            task();
        } catch (const std::exception& e) {
            log::error("app_lib::commands", "Command task failed: {}", e.what());
        } catch (...) {
            log::error("app_lib::commands", "Command task failed");
        }
    }
}

} // namespace app_lib::commands
