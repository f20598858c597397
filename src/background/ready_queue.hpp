// The ready queue: a company's issued invoices in `ready_to_send`, oldest
// first, sent without a click. One pass checks each invoice again, sends the
// good ones through the send core two seconds apart, returns defective ones
// to draft and stops at the first sign that going on would be wrong (an
// outage, a rate limit, an environment switch, a lost lease, rejected
// credentials). It keeps the company's send-queue blocker up to date.
//
// A pass first settles the company's `pending` invoices with KSeF (a status
// look-up, never a second upload), so that one KSeF does not hold goes back
// to the queue and is sent in the same pass; after the queue it fetches the
// UPOs still missing on invoices this program sent: the sessions of those the
// local map does not know are looked up together (one sessions listing for
// all of them), then each UPO is one request, under the same rate-limit,
// outage and lease rules, and the pass and the catch-up give way to the
// user's own work waiting for this process (a sync-now or send-now, a send
// waiting for the lease) before their next request.
//
// A pass or a catch-up that cannot go on for a reason that ends (KSeF
// silent, a 429 block, the lease or the pass slot taken, KSeF asking for an
// invoice again, the user's own work) holds the company's queue until then
// (app_state::QueueHold), so that the background loop takes it up again as
// soon as the reason has ended, and not before a time its rows name.
//
// Invariants: one pass per process at a time (`queue_pass_running`), one
// process per company (the sync lease, confirmed before every invoice); an
// invoice is sent only while it is still queued when its send takes it (one
// returned to draft, or sent by another, since the pass listed it is left as
// it is and the pass goes on with the next); an aborted pass leaves every
// invoice it did not reach in `ready_to_send`;
// nothing is written after an environment switch; every pause wakes on the
// stop of the work (the thread's net::StopScope), which ends the pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_state.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "core_events/ksef_records.hpp"
#include "ksef/orchestration/auth.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "records/record.hpp"
#include "util/environment_epoch.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::orchestration {

inline constexpr std::string_view ready_queue_log_target = "app_lib::ksef::orchestration::ready_queue";
inline constexpr std::chrono::seconds queue_send_pause{2};
// When a queue skipped for the lease or the pass slot is tried again.
inline constexpr std::chrono::seconds queue_busy_recheck{15};

// Whether the user's own work (a sync-now or send-now, a send waiting for
// the company's lease) waits for this process's background work; empty: none.
using UserWaiting = std::function<bool()>;

// An invoice an earlier run left `sending` or `pending` (KSeF holds it, or
// may), settled with KSeF: its number and what came of it.
struct SettledInvoice {
    std::int64_t invoice_id = 0;
    std::string invoice_number;
    SendInvoiceResult result; // `sending` with the reason when KSeF could not be asked
    friend bool operator==(const SettledInvoice&, const SettledInvoice&) = default;
};
// {"invoice_id", "invoice_number", and the result's keys}, as a service's reply tells it.
const records::RecordDesc& describe(const SettledInvoice*);

// Each invoice the pass found queued or settled counts once, by where it
// ended the pass: the verdict of the last thing that came of it
// (send::send_verdict), or, when the pass did not reach it, left in the queue.
// One settled back into the queue and sent again in the same pass counts by
// that send alone. Returned to draft or left for the user, it counts nowhere.
struct QueuePassSummary {
    std::uint32_t sent = 0;   // accepted by KSeF
    std::uint32_t failed = 0; // failed or refused in this pass
    // Accepted invoices sent by this program whose UPO is still not stored after the pass.
    std::uint32_t upo_missing = 0;
    // Held by KSeF without a status it told: they wait for their KSeF number.
    std::uint32_t awaiting_ksef_number = 0;
    // Still queued when the pass ended, no send of this pass having reached them.
    std::uint32_t left_in_queue = 0;
    // What the pass settled of an earlier run's, in the order settled.
    std::vector<SettledInvoice> settled{};
    friend bool operator==(const QueuePassSummary&, const QueuePassSummary&) = default;
};

// Settles, under the pass's lease and before the queue goes, what an earlier
// run of the company left `sending`; what it settled joins the pass's summary.
using SettleInterruptedSends =
    std::function<std::vector<SettledInvoice>(coordination::SyncLease& lease, util::EpochToken environment_mark)>;

// The pause between two KSeF requests of a pass; empty: a wait that a stop of
// the work ends (coordination::pause_unless_stopped), which ends the pass.
// An injected one never stops it.
using QueuePause = std::function<void(std::chrono::milliseconds)>;

// A pass that did not start: the queue is held until a time not come yet,
// another pass runs in this process, the NIP is blocked by a rate limit,
// another process holds the lease, or the environment was switched while the
// lease was taken; `reason` says which (the rate-limit message, or the
// holder of the lease) in the user's words.
struct QueuePassSkipped {
    bool environment_switched = false;
    std::string reason{};
    // The queue is held until a time its rows name (KSeF's call to send an
    // invoice again, a session's refusal): it goes then, and not before.
    bool held = false;
};

// What catching up on missing UPOs did.
struct UpoCatchUp {
    std::uint32_t fetched = 0;
    std::uint32_t missing = 0; // still missing afterwards
};

// The UPOs still missing on the company's accepted invoices (those this
// program sent, and those a synchronisation completed), under the lease the
// caller holds: the sessions the map does not know looked up together, then
// each UPO fetched, with a "ksef:sync-progress" of kind "upo_catch_up" before
// each; a 429, an outage, a lost lease, an environment switch, a stop or the
// user's own work waiting ends it.
UpoCatchUp fetch_missing_upos(const AuthParts& parts, app_state::KsefAvailability& availability,
                              core_events::EventSink& sink, std::int64_t company_id,
                              util::EpochToken environment_generation, coordination::SyncLease& lease,
                              const UserWaiting& user_waiting = {});
using QueuePassRun = std::variant<QueuePassSkipped, Result<QueuePassSummary>>;

// The pass under the process-wide flag, the NIP's rate-limit block and the
// company's sync lease (taken once, without waiting, and released).
// `settle_first`, when given, runs under the lease before the pass.
QueuePassRun run_queue_pass(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                            const QueuePause& pause = {}, const UserWaiting& user_waiting = {},
                            const SettleInterruptedSends& settle_first = {});

// One company's queue through run_queue_pass, with the pass's result events. True
// when a pass ran (also one that ended early or failed); false when it was
// skipped and should be asked again later. `settle_first` as for run_queue_pass.
bool process_ready_queues(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                          const QueuePause& pause = {}, const UserWaiting& user_waiting = {},
                          const SettleInterruptedSends& settle_first = {});

// The pass itself, under the company's lease held by the caller (it neither
// takes nor releases it). Fails only when the queue cannot be read.
Result<QueuePassSummary> process_ready_queue(app_state::AppState& state, core_events::EventSink& sink,
                                             std::int64_t company_id, util::EpochToken environment_generation,
                                             coordination::SyncLease& lease, const QueuePause& pause = {},
                                             const UserWaiting& user_waiting = {},
                                             const SettleInterruptedSends& settle_first = {});

// The day after the issue date, moved to Monday from a Saturday or a Sunday.
std::chrono::year_month_day offline24_deadline(std::chrono::year_month_day issue_date);

// Whether the failure was KSeF's 429: records the block of the company's NIP
// and announces it to the active company's front-end; true: stop the pass.
bool note_queue_rate_limit(const RateLimitParts& limits, const app_state::KsefSession& session,
                           core_events::EventSink& sink, std::int64_t company_id, std::int64_t invoice_id,
                           const Error& failure, util::EpochToken environment_generation);

} // namespace app_lib::ksef::orchestration
