/*
 * Starts the background tasks on threads of their own, watches each one's end and stops them
 * together. Every task body gets a token of the set's single stop source and marks a shared
 * TaskEnd when it finishes, so a stop can wait with a deadline, which a thread join cannot do.
 * Threads that miss the deadline move to a process-wide owner that joins them later. The NBP
 * back-fill here is one such body: it reads the invoices to fill first, then fetches and stores
 * their rates one at a time.
 */
#include "background/tasks.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "background/whitelist_pass.hpp"
#include "coordination/waits.hpp"
#include "db/sqlite.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "invoices/save_support.hpp"
#include "invoices/store.hpp"
#include "nbp/client.hpp"
#include "net/http.hpp"
#include "util/log.hpp"

namespace app_lib::background {

namespace {

constexpr std::string_view background_target = "app_lib::background";

} // namespace

// Set by the task's thread when the task's body has ended, however it ended.
struct TaskEnd {
    std::mutex mutex;
    std::condition_variable changed;
    // Goes from false to true once and never back, so a wait that begins after the end returns at
    // once.
    bool ended = false;

    void mark() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
    // Whether the task ended by the deadline; none means no deadline.
    bool wait_until(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
        std::unique_lock lock(mutex);
        if (!deadline) {
            changed.wait(lock, [&] { return ended; });
            return true;
        }
        return changed.wait_until(lock, *deadline, [&] { return ended; });
    }
};

struct BackgroundTasks::Task {
    // Shared with the thread, which can therefore still mark its end after this Task has been
    // destroyed.
    std::shared_ptr<TaskEnd> end = std::make_shared<TaskEnd>();
    std::jthread thread;
};

namespace {

// The tasks that outlived their stop limit, for the rest of the process.
// Constructed at the first hand-over, after logging and everything else a
// task uses, so it is destroyed (and joins) before them.
class OverdueTasks {
  public:
    ~OverdueTasks() { join_all(); }

    void adopt(std::shared_ptr<TaskEnd> end, std::jthread thread) {
        std::lock_guard lock(mutex_);
        // Tasks that have ended since are joined at once; the list stays short.
        std::erase_if(tasks_, [](Overdue& held) {
            // A deadline of now makes this a poll: it reads the flag without waiting for a task
            // that is still running.
            if (!held.end->wait_until(std::chrono::steady_clock::now())) return false;
            // The flag is set as the thread's last step, so this join is short even with the mutex
            // held.
            held.thread.join();
            return true;
        });
        tasks_.push_back({std::move(end), std::move(thread)});
    }

    void join_all() {
        std::vector<Overdue> joining;
        {
            std::lock_guard lock(mutex_);
            // The list is moved out first so that the joins, which may take long, run without the
            // mutex and block neither adopt nor count.
            joining.swap(tasks_);
        }
        for (auto& task : joining) task.thread.join();
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

  private:
    struct Overdue {
        std::shared_ptr<TaskEnd> end;
        std::jthread thread;
    };
    mutable std::mutex mutex_;
    std::vector<Overdue> tasks_;
};

OverdueTasks& overdue_tasks() {
    static OverdueTasks owner;
    return owner;
}

} // namespace

void join_overdue_tasks() { overdue_tasks().join_all(); }

std::size_t overdue_task_count() { return overdue_tasks().count(); }

BackgroundTasks::BackgroundTasks(BackgroundTasks&&) noexcept = default;

BackgroundTasks::~BackgroundTasks() {
    // A set that was moved from, or already stopped, has no tasks left and nothing to wait for.
    if (tasks_.empty()) return;
    // The stop must come before the joins: the bodies watch this source, not the jthread's own
    // token, so the request a jthread makes on destruction would not reach them.
    shutdown_.request_stop();
    for (auto& task : tasks_)
        if (task->thread.joinable()) task->thread.join();
}

void backfill_nbp_rates(const std::shared_ptr<db::GuardedPool>& guarded, nbp::NbpRateClient& rates,
                        const std::stop_token& shutdown, NbpBackfillTimings timings) {
    if (coordination::wait_tick_or_shutdown(timings.start_delay, shutdown)) return;
    // The pass works on the database it started in, without holding the
    // pool's lock across NBP requests (a switch would wait for the whole pass).
    const db::Pool pool = *app_state::PoolReadGuard(guarded);

    // The columns are read one by one below, so a row of unexpected types
    // skips only itself.
    struct Selected {
        Result<std::int64_t> id;
        Result<std::string> currency_code;
        Result<std::string> issue_date;
    };
    // All rows are gathered before the first request, so the query and its connection are finished
    // when the slow fetching starts.
    auto rows = [&]() -> Result<std::vector<Selected>> {
        auto connection = TRY(pool->acquire());
        std::vector<Selected> selected;
        TRY(invoices::store::visit_missing_nbp_rates(*connection, [&](const db::Row& row) -> Result<void> {
            selected.push_back(
                Selected{row.get_at<std::int64_t>(0), row.get_at<std::string>(1), row.get_at<std::string>(2)});
            return {};
        }));
        return selected;
    }();
    if (!rows) {
        log::warn(background_target, "NBP backfill: failed to query invoices: {}", rows.error().text());
        return;
    }
    if (rows->empty()) return;
    log::info(background_target, "NBP backfill: {} invoices need rates", rows->size());

    std::uint32_t populated = 0;
    for (const auto& row : *rows) {
        if (coordination::shutdown_requested(shutdown)) {
            log::info(background_target, "NBP backfill: stopped after {} rates", populated);
            return;
        }
        if (!row.id) {
            log::warn(background_target, "NBP backfill: skipping row with unreadable id: {}", row.id.error().text());
            // Skipped rows go straight to the next one without the pause below, since no request
            // was sent for them.
            continue;
        }
        if (!row.currency_code) {
            log::warn(background_target, "NBP backfill: skipping invoice {}, bad currency_code: {}", *row.id,
                      row.currency_code.error().text());
            continue;
        }
        if (!row.issue_date) {
            log::warn(background_target, "NBP backfill: skipping invoice {}, bad issue_date: {}", *row.id,
                      row.issue_date.error().text());
            continue;
        }
        auto rate = nbp::fetch_nbp_rate(rates, *row.currency_code, *row.issue_date);
        if (!rate) {
            log::warn(background_target, "NBP backfill: failed to fetch rate for invoice {} ({} {}): {}", *row.id,
                      *row.currency_code, *row.issue_date, rate.error().text());
        } else {
            // A connection is taken for each store and given up right after it, so none is held
            // during a fetch or a pause.
            auto stored = [&]() -> Result<std::int64_t> {
                auto connection = TRY(pool->acquire());
                return invoices::store_nbp_rate_by_id(*connection, *rate, *row.id);
            }();
            if (!stored) {
                log::warn(background_target, "NBP backfill: failed to update invoice {}: {}", *row.id,
                          stored.error().text());
            } else {
                // Counts rates stored without an error, even when stating the rate below fails: of
                // five invoices with one failed fetch, the last line logs 4/5.
                ++populated;
                // A draft saved without its rate while NBP did not answer now states one.
                invoices::NbpClientRateSource source(rates);
                if (auto stated = invoices::state_missing_rate(pool, source, *row.id); !stated)
                    log::warn(background_target, "NBP backfill: failed to state the rate of invoice {}: {}", *row.id,
                              stated.error().text());
            }
        }
        // The pause follows failed fetches too, which spaces out the requests while NBP does not
        // answer.
        if (coordination::wait_tick_or_shutdown(timings.pause, shutdown)) {
            log::info(background_target, "NBP backfill: stopped after {} rates", populated);
            return;
        }
    }
    log::info(background_target, "NBP backfill: completed — {}/{} rates populated", populated, rows->size());
}

BackgroundTasks spawn_background_tasks(const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                                       BackgroundTaskOptions options) {
    BackgroundTasks tasks;
    // The set and the sync loop share this one slot, so a request posted through requests()
    // reaches the loop.
    tasks.requests_ = options.requests ? options.requests : std::make_shared<BackgroundRequests>();
    const auto start = [&](std::function<void(const std::stop_token&)> body) {
        auto task = std::make_unique<BackgroundTasks::Task>();
        // The thread owns its body, token and end mark, so it depends on neither this call's
        // locals nor the set once it runs.
        task->thread = std::jthread([end = task->end, body = std::move(body), token = tasks.shutdown_.get_token()] {
            // A stop ends the task's requests in flight, whatever code sends them.
            const net::StopScope requests(token);
            // An exception leaving a thread's function would terminate the process, so it is
            // logged here and the end is still marked.
            try {
                body(token);
            } catch (const std::exception& e) {
                log::error(background_target, "Zadanie w tle przerwane wyjątkiem: {}", e.what());
            } catch (...) {
                log::error(background_target, "Zadanie w tle przerwane nieznanym wyjątkiem");
            }
            end->mark();
        });
        tasks.tasks_.push_back(std::move(task));
    };

    // Without a recovery function the set has four tasks instead of five.
    if (options.recover_sending_documents)
        start([app, sink, recover = std::move(options.recover_sending_documents)](const std::stop_token& stop) {
            recover(app, sink, stop, recovery_period);
        });
    // The lambdas capture app and sink by value because the tasks go on after this function and
    // its parameters are gone.
    start([app, timings = options.nbp_backfill](const std::stop_token& stop) {
        backfill_nbp_rates(app->db_pool, app->nbp_client, stop, timings);
    });
    start([app, sink, requests = tasks.requests_, services = std::move(options.sync_services),
           timings = options.auto_sync](const std::stop_token& stop) {
        auto_sync_loop(app, sink, *requests, stop, services, timings);
    });
    start([app, sink, due = std::move(options.due_recurring_invoices),
           timings = options.recurring](const std::stop_token& stop) {
        run_recurring_task(app->ksef_session, app->db_pool, app->nbp_client, *sink, stop, due, timings);
    });
    start([app, sink, delay = options.whitelist_delay](const std::stop_token& stop) {
        whitelist::run_whitelist_pass_task(*app, *sink, stop, delay);
    });
    return tasks;
}

bool stop_background_tasks(BackgroundTasks tasks, std::chrono::milliseconds limit) {
    tasks.shutdown_.request_stop();
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // One deadline covers the whole set: with a limit of 10 seconds, a first task that takes 4
    // leaves 6 for the rest. A limit too long for the clock leaves it empty, and each wait then
    // lasts until its task ends.
    std::optional<Clock::time_point> deadline;
    if (limit < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        deadline = now + limit;
    bool all_ended = true;
    for (auto& task : tasks.tasks_) {
        // Past the deadline this still returns true for a task that has already ended, so one slow
        // task does not make the later ones overdue.
        if (task->end->wait_until(deadline)) {
            task->thread.join();
        } else {
            all_ended = false;
            // Left to end by itself at its next wait, joined by the overdue tasks' owner.
            overdue_tasks().adopt(task->end, std::move(task->thread));
        }
    }
    // Each thread is joined or handed over by now; clearing the list makes the destructor of the
    // parameter return at once.
    tasks.tasks_.clear();
    return all_ended;
}

} // namespace app_lib::background
