// Recurring invoices in the background: once an hour the due schedules of the
// active company become invoices, and the front-end hears what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

#include "app_state.hpp"
#include "core_events/core_events.hpp"
#include "core_events/payloads.hpp"
#include "util/result.hpp"

namespace app_lib::background {

// Generates the company's due schedules, one result per schedule, or the
// error text when the schedules cannot be read.
using DueRecurringInvoices = std::function<Result<std::vector<core_events::RecurringGenerationResult>>(
    const db::Pool& pool, std::int64_t company_id, nbp::NbpRateClient& rates)>;

// The program's own generation, with rates from the given NBP client.
DueRecurringInvoices production_due_recurring_invoices();

struct RecurringTimings {
    std::chrono::milliseconds start_delay{5000};
    std::chrono::milliseconds period{std::chrono::seconds(3600)};
};

// One pass for the active company; nothing without one.
void run_recurring_pass_for_active_company(const app_state::KsefSession& session,
                                           const std::shared_ptr<db::GuardedPool>& guarded, nbp::NbpRateClient& rates,
                                           core_events::EventSink& sink, const DueRecurringInvoices& due);

// The task body: a pass after the start delay, then one per period, until a stop.
void run_recurring_task(const app_state::KsefSession& session, const std::shared_ptr<db::GuardedPool>& guarded,
                        nbp::NbpRateClient& rates, core_events::EventSink& sink, const std::stop_token& shutdown,
                        const DueRecurringInvoices& due, RecurringTimings timings = {});

} // namespace app_lib::background
