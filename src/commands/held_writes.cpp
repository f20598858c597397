/*
 * Runs the operations that create invoices and pro-formas in separate steps, so that exchange
 * rates are prefetched while the database pool is not held. Each operation makes its own
 * PrefetchedRates, fills it, and only then enters `held` to write with those rates. Where the
 * currency or dates are known only from stored rows, an earlier, shorter hold reads them first.
 * Nothing is held between the two, so the writing step cannot rely on what the first one saw. A
 * hold made by held_by_state checks the company anew each time it is entered.
 */
#include "commands/held_writes.hpp"

#include "invoices/copy.hpp"
#include "invoices/proformas.hpp"
#include "invoices/store.hpp"
#include "recurring/recurring.hpp"
#include "recurring/source_templates.hpp"
#include "recurring/store.hpp"
#include "util/time.hpp"

namespace app_lib::commands::held {

namespace {

using db::models::CreateInvoicePayload;

// The rates a document in `currency` may need, its dates today where not given.
void prefetch_for_dates(invoices::PrefetchedRates& rates, const std::string& currency,
                        const std::optional<std::string>& sale_date = std::nullopt,
                        const std::optional<std::string>& issue_date = std::nullopt) {
    // One reading of today's date serves both defaults. Called on 2026-03-12 with only the issue
    // date 2026-03-10, this prefetches for a sale on 2026-03-12 and an issue on 2026-03-10.
    const std::string today = util::format_date(util::today_local());
    invoices::prefetch_create_rates(rates, currency, sale_date.value_or(today), issue_date.value_or(today), false);
}

// The rates a document of the payload may need.
void prefetch_for_payload(invoices::PrefetchedRates& rates, const CreateInvoicePayload& payload) {
    // A payload without a currency counts as "PLN". The last argument is false when the payload
    // asks for the stated date's rate, the same value that prefetch_for_dates passes.
    invoices::prefetch_create_rates(rates, payload.currency_code.value_or("PLN"), payload.sale_date, payload.issue_date,
                                    !invoices::asks_stated_date_rate(payload));
}

// The rates the schedules' current occurrences need (one schedule, or every
// due one); a read that fails leaves the generation to report it.
Result<void> prefetch_schedule_rates(const invoices::WithPool& held, invoices::PrefetchedRates& rates,
                                     std::int64_t company_id, std::optional<std::int64_t> schedule_id) {
    using Wanted = std::vector<std::pair<std::string, std::string>>;
    // Only the list of currency and date pairs is read under the hold; the connection is given
    // back when the lambda returns, before the loop below prefetches any rate.
    auto wanted = on_held<Wanted>(held, [&](const db::Pool& pool) -> Result<Wanted> {
        auto connection = TRY(pool->acquire());
        return recurring::select_due_foreign_occurrences(*connection, company_id, schedule_id,
                                                         util::format_date(util::today_local()));
    });
    // A switched environment is the one error passed on at once. After any other the function
    // still succeeds, with nothing prefetched.
    if (!wanted && wanted.error().kind == ErrorKind::EnvironmentSwitched) return fail(std::move(wanted.error()));
    if (wanted)
        for (const auto& [currency, date] : *wanted) rates.prefetch(currency, date);
    return {};
}

} // namespace

// The returned function keeps a reference to `state`, which must outlive it, but its own copy of
// `company`. Its result tells only whether the hold was granted: `work` returns nothing, so
// callers carry its outcome out through captured variables or on_held.
invoices::WithPool held_by_state(const app_state::AppState& state, const CompanyInEnvironment& company) {
    return [&state, company](const std::function<void(const db::Pool&)>& work) -> Result<void> {
        // Taken before the check and kept until `work` returns, so the check and the work happen
        // under the same guard.
        auto guard = app_state::read_db_pool(state);
        TRY(still_active(state, company));
        work(*guard);
        return {};
    };
}

Result<invoices::CreatedInvoice> create_invoice(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp,
                                                std::int64_t company_id, CreateInvoicePayload payload,
                                                std::optional<invoices::SourceFigures> source) {
    invoices::PrefetchedRates rates(nbp);
    // Must come before the hold below, whose lambda moves the payload away. For the same reason
    // that lambda can run only once.
    prefetch_for_payload(rates, payload);
    return on_held<invoices::CreatedInvoice>(held, [&](const db::Pool& pool) {
        // Source figures mark an imported invoice, which is created without the stored templates
        // that an ordinary one gets.
        if (source)
            return invoices::create_imported_invoice(std::move(payload), std::move(*source), pool, rates, company_id);
        return invoices::create_invoice_entry(std::move(payload), pool, rates, recurring::StoredTemplates(pool),
                                              company_id);
    });
}

Result<invoices::CreatedInvoice> copy_invoice(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp,
                                              std::int64_t company_id, std::int64_t invoice_id,
                                              const std::optional<std::string>& issue_date,
                                              const std::optional<std::string>& sale_date,
                                              const std::optional<std::string>& due_date) {
    // The copy's currency decides its rates; the copy reads the invoice again.
    std::optional<std::string> currency;
    // TRY here covers only the hold itself, for instance a company that is no longer active. A
    // failed connection or read inside just leaves `currency` empty: no rate is prefetched and the
    // copy below still runs, reporting its own errors.
    TRY(held([&](const db::Pool& pool) {
        auto connection = pool->acquire();
        if (!connection) return;
        auto read = invoices::store::read_text_column(**connection, invoice_id, company_id,
                                                      invoices::store::TextColumn::CurrencyCode);
        // `read` holds an optional, so a column without a value leaves `currency` empty as well.
        if (read) currency = *read;
    }));
    invoices::PrefetchedRates rates(nbp);
    // The sale date goes first here, while this function takes the issue date first. Both are
    // optional strings, so swapping them would compile unnoticed.
    if (currency) prefetch_for_dates(rates, *currency, sale_date, issue_date);
    return on_held<invoices::CreatedInvoice>(held, [&](const db::Pool& pool) {
        return invoices::copy_invoice_core(invoice_id, issue_date, sale_date, due_date, std::nullopt,
                                           invoices::ProformaSource::Refused, pool, rates, company_id);
    });
}

Result<invoices::CreatedInvoice> create_proforma(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp,
                                                 std::int64_t company_id, CreateInvoicePayload payload) {
    invoices::PrefetchedRates rates(nbp);
    prefetch_for_payload(rates, payload);
    return on_held<invoices::CreatedInvoice>(held, [&](const db::Pool& pool) {
        return recurring::proformas::create_proforma_core(pool, rates, recurring::StoredTemplates(pool), company_id,
                                                          std::move(payload));
    });
}

Result<invoices::CreatedInvoice> convert_proforma(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp,
                                                  std::int64_t company_id, std::int64_t proforma_id,
                                                  const db::models::ConvertProformaRequest& request) {
    // The state first, then the pro-forma's currency; the conversion checks
    // the state again under the hold that converts it.
    const std::string currency = TRY(on_held<std::string>(held, [&](const db::Pool& pool) -> Result<std::string> {
        // Checked before any rate is prefetched, so a pro-forma that is not pending ends the call
        // without a lookup.
        TRY(recurring::proformas::require_pending(pool, company_id, proforma_id, "przekształcić"));
        auto connection = TRY(pool->acquire());
        auto read = invoices::store::read_text_column(*connection, proforma_id, company_id,
                                                      invoices::store::TextColumn::CurrencyCode);
        // Both a failed read and a missing value give "PLN"; only a failed connection above stops
        // the conversion.
        return read && *read ? **read : std::string("PLN");
    }));
    invoices::PrefetchedRates rates(nbp);
    // No dates are passed, so today stands for both the sale and the issue.
    prefetch_for_dates(rates, currency);
    return on_held<invoices::CreatedInvoice>(held, [&](const db::Pool& pool) {
        return recurring::proformas::convert_proforma(pool, rates, company_id, proforma_id, request);
    });
}

Result<core_events::RecurringGenerationResult> generate_recurring(const invoices::WithPool& held,
                                                                  invoices::ExchangeRateSource& nbp,
                                                                  std::int64_t company_id, std::int64_t schedule_id) {
    invoices::PrefetchedRates rates(nbp);
    TRY(prefetch_schedule_rates(held, rates, company_id, schedule_id));
    // The generation returns a plain outcome, not a Result, so it is wrapped for on_held. TRY
    // therefore catches a refused hold, while a failure of the generation itself arrives as an
    // alternative of the outcome.
    auto outcome = TRY(on_held<recurring::ScheduleGenerationOutcome>(held, [&](const db::Pool& pool) {
        return Result<recurring::ScheduleGenerationOutcome>(
            recurring::generate_invoice_from_schedule(pool, rates, schedule_id, company_id, std::nullopt));
    }));
    // The caller asked for one particular schedule, so a skipped occurrence is reported as an
    // error too, with its own text. Once both are ruled out, only Generated is left for std::get.
    if (auto* failed = std::get_if<recurring::Failed>(&outcome)) return fail(failed->text);
    if (std::holds_alternative<recurring::Skipped>(outcome))
        return fail("Termin faktury cyklicznej zajął w tej chwili inny proces albo harmonogram zmienił się w trakcie");
    return std::get<recurring::Generated>(std::move(outcome)).result;
}

Result<std::vector<core_events::RecurringGenerationResult>>
process_due_recurring(const invoices::WithPool& held, invoices::ExchangeRateSource& nbp, std::int64_t company_id) {
    invoices::PrefetchedRates rates(nbp);
    // Without a schedule id the prefetch covers every due schedule of the company, matching what
    // the generation below goes through.
    TRY(prefetch_schedule_rates(held, rates, company_id, std::nullopt));
    return on_held<std::vector<core_events::RecurringGenerationResult>>(
        held, [&](const db::Pool& pool) { return recurring::due_recurring_invoices(pool, rates, company_id); });
}

} // namespace app_lib::commands::held
