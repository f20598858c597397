// The ready queue: a company's issued invoices in `ready_to_send`, oldest
// first, sent without a click. One pass checks each invoice again, sends the
// good ones through the send core two seconds apart, returns defective ones
// to draft and stops at the first sign that going on would be wrong (an
// outage, a rate limit, an environment switch, a lost lease, rejected
// credentials). It keeps the company's send-queue blocker up to date.
//
// Invariants: one pass per process at a time (`queue_pass_running`), one
// process per company (the sync lease, confirmed before every invoice); an
// aborted pass leaves every invoice it did not reach in `ready_to_send`;
// nothing is written after an environment switch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "app_state.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::orchestration {

inline constexpr std::string_view ready_queue_log_target = "app_lib::ksef::orchestration::ready_queue";
inline constexpr std::chrono::seconds queue_send_pause{2};

struct QueuePassSummary {
    std::uint32_t sent = 0;   // accepted by KSeF
    std::uint32_t failed = 0; // failed or refused in this pass
    friend bool operator==(const QueuePassSummary&, const QueuePassSummary&) = default;
};

// The pause between two sends of a pass; empty: a real sleep.
using QueuePause = std::function<void(std::chrono::milliseconds)>;

// A pass that did not start: another pass runs in this process, the NIP is
// blocked by a rate limit, another process holds the lease, or the
// environment was switched while the lease was taken.
struct QueuePassSkipped {
    bool environment_switched = false;
};
using QueuePassRun = std::variant<QueuePassSkipped, Result<QueuePassSummary>>;

// The pass under the process-wide flag, the NIP's rate-limit block and the
// company's sync lease (taken once, without waiting, and released).
QueuePassRun run_queue_pass(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                            const QueuePause& pause = {});

// One company's queue through run_queue_pass, with the pass's result events. True
// when a pass ran (also one that ended early or failed); false when it was
// skipped and should be asked again later.
bool process_ready_queues(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                          const QueuePause& pause = {});

// The pass itself, under the company's lease held by the caller (it neither
// takes nor releases it). Fails only when the queue cannot be read.
Result<QueuePassSummary> process_ready_queue(app_state::AppState& state, core_events::EventSink& sink,
                                             std::int64_t company_id, std::uint64_t environment_generation,
                                             coordination::SyncLease& lease, const QueuePause& pause = {});

// The day after the issue date, moved to Monday from a Saturday or a Sunday.
std::chrono::year_month_day offline24_deadline(std::chrono::year_month_day issue_date);

// Whether `error_text` was KSeF's 429: records the block of the company's NIP
// and announces it to the active company's front-end; true: stop the pass.
bool note_queue_rate_limit(app_state::AppState& state, core_events::EventSink& sink, std::int64_t company_id,
                           std::int64_t invoice_id, std::string_view error_text, std::uint64_t environment_generation);

} // namespace app_lib::ksef::orchestration
