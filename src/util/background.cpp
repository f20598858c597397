#include "util/background.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace app_lib::util {

namespace {
constexpr std::string_view background_target = "app_lib::util::background";

// No exception leaves a background thread: the task's is logged.
template <class Task> void run_logged(Task& task) noexcept {
    try {
        task();
    } catch (const std::exception& e) {
        log::error(background_target, "Zadanie w tle przerwane wyjątkiem: {}", e.what());
    } catch (...) {
        log::error(background_target, "Zadanie w tle przerwane nieznanym wyjątkiem");
    }
}
} // namespace

BackgroundThreads::~BackgroundThreads() { shutdown(); }

bool BackgroundThreads::start(BackgroundTask task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    join_finished_locked();
    auto& entry = threads_.emplace_back();
    // The entry's address stays valid in the list until the entry is joined,
    // which happens only after the task has marked it finished.
    try {
        entry.thread = std::jthread([this, &entry, task = std::move(task)](std::stop_token stop) {
            auto bound = [&] { task(stop); };
            run_logged(bound);
            std::lock_guard finished(mutex_);
            entry.finished = true;
            changed_.notify_all();
        });
    } catch (const std::system_error& e) {
        log::error(background_target, "Nie udało się uruchomić wątku: {}", e.what());
        threads_.pop_back();
        return false;
    }
    return true;
}

bool BackgroundThreads::run_within(std::chrono::milliseconds limit, BackgroundTask task) {
    struct Completion {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
    };
    auto completion = std::make_shared<Completion>();
    const bool started = start([completion, task = std::move(task)](std::stop_token stop) {
        struct MarkDone {
            Completion& c;
            ~MarkDone() {
                std::lock_guard lock(c.mutex);
                c.done = true;
                c.done_changed.notify_all();
            }
        } mark{*completion};
        task(stop);
    });
    if (!started) return false;
    std::unique_lock lock(completion->mutex);
    return completion->done_changed.wait_for(lock, limit, [&] { return completion->done; });
}

void BackgroundThreads::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
        for (const auto& entry : threads_)
            if (!entry.finished) return false;
        return true;
    });
    join_finished_locked();
}

void BackgroundThreads::shutdown() {
    std::list<Entry> joining;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& entry : threads_) entry.thread.request_stop();
        // Splicing keeps the entries where they are, so a task still running
        // marks its own entry as before.
        joining.splice(joining.end(), threads_);
    }
    // Joined without the lock: a finishing task takes it to mark its entry.
    for (auto& entry : joining) entry.thread.join();
}

std::size_t BackgroundThreads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : threads_)
        if (!entry.finished) ++count;
    return count;
}

void BackgroundThreads::join_finished_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->finished) {
            // The task has only the unlock of its last lock left to run.
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace app_lib::util
