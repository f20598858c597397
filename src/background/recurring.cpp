/*
 * Runs recurring invoicing as a delayed, repeating task that turns each generation outcome into
 * events on the sink. The generator comes in as a function, so the task loop and the single pass
 * work the same with production_due_recurring_invoices or any other callable of that type.
 */
#include "background/recurring.hpp"

#include "coordination/waits.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "recurring/recurring.hpp"

namespace app_lib::background {

DueRecurringInvoices production_due_recurring_invoices() {
    return [](const db::Pool& pool, std::int64_t company_id, nbp::NbpRateClient& client) {
        invoices::NbpClientRateSource rates(client);
        return recurring::due_recurring_invoices(pool, rates, company_id);
    };
}

void run_recurring_pass_for_active_company(const app_state::KsefSession& session,
                                           const std::shared_ptr<db::GuardedPool>& guarded, nbp::NbpRateClient& rates,
                                           core_events::EventSink& sink, const DueRecurringInvoices& due) {
    const auto company_id = session.active_company_id.copy();
    if (!company_id) return;
    // The guard is a temporary that ends with this statement, so the pass keeps its own pool
    // handle and holds no read guard while rates are fetched.
    const db::Pool pool = *app_state::PoolReadGuard(guarded);
    recurring::report_recurring_run(*company_id, due(pool, *company_id, rates), sink);
}

void run_recurring_task(const app_state::KsefSession& session, const std::shared_ptr<db::GuardedPool>& guarded,
                        nbp::NbpRateClient& rates, core_events::EventSink& sink, const std::stop_token& shutdown,
                        const DueRecurringInvoices& due, RecurringTimings timings) {
    if (coordination::wait_tick_or_shutdown(timings.start_delay, shutdown)) return;
    // The period runs from the end of one pass to the start of the next: with one hour, a pass of
    // two minutes puts the starts 62 minutes apart.
    do {
        run_recurring_pass_for_active_company(session, guarded, rates, sink, due);
    } while (!coordination::wait_tick_or_shutdown(timings.period, shutdown));
}

} // namespace app_lib::background
