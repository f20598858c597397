// The automatic sync and send loop: a background task that, without any
// click, synchronises every company that takes part in background work when
// its interval has elapsed (or at once on a sync-now request), and works the
// send queues after a successful synchronisation and on send-now requests.
//
// The loop wakes at least every `poll` (at once when a request is posted) and
// handles one company at a time: the active company first, then the others
// by id. A company's run holds its sync lease across processes and its place
// in `background_syncs_in_flight` within the process. A company whose run
// cannot start now keeps its sync-now request for the next pass and gets one
// deferral notice per request.
//
// Work waits for its reason, never for the clock once the reason has ended:
// the loop's first pass works every company's queue (and its pending
// invoices); a queue held for a reason that ends (app_state::QueueHold) is
// worked in the first pass after it ended, and the loop wakes for the end of
// a held time; while an outage stands or a queue waits for KSeF it asks KSeF
// a light question, the first time `probe_first` after, then at gaps that
// double up to `probe_longest`, so that an answer ends the outage everywhere
// and frees the queues. Any request KSeF leaves unanswered, an outage
// declared or not, holds the queues that have invoices until KSeF answers.
// The user's own work goes first: a request posted during a pass ends the
// pass before its next company, and the requested companies come first in
// the next; a company's synchronisation gives way (ends at its next request
// or pause, nothing recorded as failed) to the user's own work on the
// company and to a request for another company, and is taken up again after
// it; while the user's own work is under way in this process the loop starts
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>

#include "app_state.hpp"
#include "background/company_sync.hpp"
#include "background/requests.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "util/result.hpp"

namespace app_lib::background {

// What a company's background run reaches beyond the loop.
struct CompanySyncServices {
    // The pass of the active company, under the company's lease held by the loop.
    std::function<ksef::orchestration::BackgroundSyncOutcome(
        const app_state::SharedAppState&, const core_events::EventSinkPtr&, std::int64_t, coordination::SyncLease&)>
        sync_active;
    // The pass of another company; it stamps the company itself.
    std::function<Result<ksef::SyncResult>(const app_state::SharedAppState&, const core_events::EventSinkPtr&,
                                           std::int64_t, coordination::SyncLease&)>
        sync_inactive;
    // One send-queue pass: true when it ran, false when it was skipped
    // (another pass running, a rate limit, another process's lease). Its
    // last argument tells whether the user's own work waits meanwhile.
    std::function<bool(const app_state::SharedAppState&, const core_events::EventSinkPtr&, std::int64_t,
                       const std::function<bool()>&)>
        process_ready_queue;
    // The light question to KSeF while an outage stands or a queue waits for it.
    std::function<void(const app_state::SharedAppState&, const core_events::EventSinkPtr&)> ask_ksef;
    // Asks for a delayed white-list pass after a successful synchronisation.
    std::function<void(const app_state::SharedAppState&, const core_events::EventSinkPtr&)> schedule_whitelist_pass;
};

// The program's own passes.
CompanySyncServices production_sync_services();

struct AutoSyncTimings {
    std::chrono::milliseconds start_delay{2000};
    std::chrono::milliseconds poll{60000};
    std::chrono::milliseconds probe_first{15000};
    // While invoices wait for KSeF, its answer is seen within this gap.
    std::chrono::milliseconds probe_longest{30000};
};

// `auto_sync`: a missing row and "true" mean on; "false", any other text
// (WARN) and a failed read (ERROR) mean off.
bool read_auto_sync(const db::Pool& pool);
// `sync_interval_minutes` as a duration: 15 min for a missing row and for 1 to
// 15, the value above, zero for "0", an unreadable value (WARN) or a failed read (ERROR).
std::chrono::minutes read_sync_interval(const db::Pool& pool);
// How long a company waits after its last failure: the interval (at least
// 60 s) times 2 to the power of its consecutive failures, at most 4 hours.
std::chrono::seconds error_backoff(std::chrono::minutes interval, std::uint32_t consecutive_failures);

enum class CompanyRunEnd : std::uint8_t { Continue, EndOfPass };

// What one pass hands a company's run.
struct PassContext {
    app_state::SharedAppState app;
    core_events::EventSinkPtr sink;
    BackgroundRequests& requests;
    // The requested companies not served yet; a run removes its company once it holds the lease.
    std::set<std::int64_t>& sync_now;
    std::optional<std::int64_t> active_company_id;
    const CompanySyncServices& services;
    // A run of the pass gave way to the user's own work: the loop comes back
    // for it once that work ends, not at its next poll.
    bool gave_way = false;
};

// One company's background run: rate-limit and lease checks, the pass, its
// events and stamp, and the follow-up.
CompanyRunEnd sync_company_in_background(PassContext& pass, std::int64_t company_id);

// Whether a pass works every company's queue as the loop's own work (the
// first pass of the loop), besides the queues the user asked for.
enum class EveryQueue : bool { No, Yes };

// One pass over the requests and the companies; returns before the wait. A
// queue the user asked for goes before a synchronisation the user asked for,
// and a company's run in flight takes a sync-now of it posted meanwhile as
// its own (its events answer it). With a zero interval a company is due when
// it was never synchronised, or last before `work_started_at`, the start of
// the background work: each company goes once at every start. True when a
// run gave way to the user's own work (PassContext::gave_way).
bool run_auto_sync_pass(const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                        BackgroundRequests& requests, const CompanySyncServices& services,
                        const std::stop_token& shutdown, EveryQueue every_queue = EveryQueue::No,
                        std::optional<util::SysTime> work_started_at = std::nullopt);

// The task body; ends when the shutdown token says stop.
void auto_sync_loop(const app_state::SharedAppState& app, const core_events::EventSinkPtr& sink,
                    BackgroundRequests& requests, const std::stop_token& shutdown,
                    const CompanySyncServices& services = production_sync_services(), AutoSyncTimings timings = {});

} // namespace app_lib::background
