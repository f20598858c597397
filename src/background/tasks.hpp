// The background task set: the long-running tasks through which a process
// does its background work itself, and the NBP-rate back-fill, one of them.
//
// A set owns its shutdown flag (a std::stop_source that every task watches)
// and its request slot; each task runs on a std::jthread of its own, waits
// between passes only through the waits of waits.hpp, and ends at its next
// look at the flag after a stop; the stop also ends the task's network
// requests in flight at once. Stopping never aborts a task: a task that
// does not end within the limit is left to end by itself, still owned: its
// thread goes to the process's overdue tasks, which join it when the process
// ends (or earlier through `join_overdue_tasks`). A task that ends with an
// exception ends only itself and counts as ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "background/auto_sync.hpp"
#include "background/recurring.hpp"
#include "background/requests.hpp"
#include "core_events/core_events.hpp"

namespace app_lib::background {

struct NbpBackfillTimings {
    std::chrono::milliseconds start_delay{5000};
    std::chrono::milliseconds pause{200};
};

// One pass over every invoice in a foreign currency without an NBP rate,
// after the start delay, on the database that was current when it began.
void backfill_nbp_rates(const std::shared_ptr<db::GuardedPool>& guarded, nbp::NbpRateClient& rates,
                        const std::stop_token& shutdown, NbpBackfillTimings timings = {});

// The recovery of documents left in `sending`: a pass at once, then one every
// `period`, until a stop.
using RecoverSendingDocuments = std::function<void(const app_state::SharedAppState&, const core_events::EventSinkPtr&,
                                                   const std::stop_token&, std::chrono::seconds period)>;

struct BackgroundTaskOptions {
    // Task 1; not started while none is given.
    RecoverSendingDocuments recover_sending_documents;
    CompanySyncServices sync_services = production_sync_services();
    DueRecurringInvoices due_recurring_invoices = production_due_recurring_invoices();
    // The slot the service's "/sync-now" and "/send-now" post into; a new one when none is given.
    std::shared_ptr<BackgroundRequests> requests;
    NbpBackfillTimings nbp_backfill;
    AutoSyncTimings auto_sync;
    RecurringTimings recurring;
    std::chrono::milliseconds whitelist_delay{std::chrono::seconds(60)};
};

inline constexpr std::chrono::seconds recovery_period{600};

class BackgroundTasks {
  public:
    BackgroundTasks(BackgroundTasks&&) noexcept;
    BackgroundTasks& operator=(BackgroundTasks&&) = delete;
    // A set dropped without a stop is told to stop and waited for.
    ~BackgroundTasks();

    const std::shared_ptr<BackgroundRequests>& requests() const { return requests_; }
    std::size_t task_count() const { return tasks_.size(); }

  private:
    struct Task;
    BackgroundTasks() = default;
    friend BackgroundTasks spawn_background_tasks(const app_state::SharedAppState&, const core_events::EventSinkPtr&,
                                                  BackgroundTaskOptions);
    friend bool stop_background_tasks(BackgroundTasks, std::chrono::milliseconds);

    std::vector<std::unique_ptr<Task>> tasks_;
    std::shared_ptr<BackgroundRequests> requests_;
    std::stop_source shutdown_;
};

// Starts the tasks in order: recovery (when given), NBP back-fill, automatic
// sync and send, recurring invoices, white-list pass. Returns at once.
BackgroundTasks spawn_background_tasks(const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                                       BackgroundTaskOptions options = {});

// Tells the set to stop and waits for each task, in start order, until the
// deadline now + limit: true when every task ended by then. The tasks still
// running go to the overdue tasks.
bool stop_background_tasks(BackgroundTasks tasks, std::chrono::milliseconds limit);

// Waits for every overdue task handed over so far and joins its thread. The
// end of the process does this by itself (a function-local static owner), so a
// task never runs on into static destruction.
void join_overdue_tasks();
// Overdue tasks not joined yet.
std::size_t overdue_task_count();

} // namespace app_lib::background
