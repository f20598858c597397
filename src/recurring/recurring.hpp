// Recurring invoice schedules: the rows of `recurring_invoices`, their
// checks and writes, and the generation of invoices from due occurrences.
//
// Schedules are never removed (deleting clears `is_active`) and every read
// filters `is_active = 1`. Generation runs in any process holding a pool on
// the database file, possibly at once for one schedule: the schedule is
// advanced first under a guard on the status, date and count it was read
// with, and put back under a guard on the values written when the invoice
// cannot be created, so exactly one caller turns an occurrence into an
// invoice and a loser changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core_events/payloads.hpp"
#include "db/connection_pool.hpp"
#include "db/models/templates.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "recurring/recurring_rules.hpp"

namespace app_lib::recurring {

// One stored schedule.
struct RecurringInvoice {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string name;
    RecurrenceFields recurrence;
    std::int64_t occurrences_generated = 0;
    std::optional<std::string> next_occurrence_date;
    std::optional<std::string> last_generated_at;
    std::optional<std::int64_t> last_generated_invoice_id;
    db::RecurringStatus status = db::RecurringStatus::Active;
    db::RecurringMode mode = db::RecurringMode::Draft;
    std::optional<std::int64_t> contractor_id;
    std::optional<std::int64_t> bank_account_id;
    std::string currency_code = "PLN";
    std::optional<std::string> payment_method;
    std::optional<std::string> payment_description;
    std::optional<std::int32_t> payment_days;
    bool is_split_payment = false;
    std::optional<bool> use_iban;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    db::InvoiceType invoice_type = db::InvoiceType::Vat;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> issue_place;
    std::optional<std::string> notes;
    std::vector<db::models::TemplateLineItem> line_items;
    bool is_active = true;
    std::string created_at;
    std::string updated_at;
};

inline constexpr std::string_view not_found_text = "Faktura cykliczna nie istnieje lub nie należy do aktywnej firmy";
// What a paused schedule of an invoice type outside the schedules needs.
inline constexpr std::string_view resume_advice =
    "Usuń go i utwórz nowy na podstawie faktury VAT, zaliczkowej albo z procedurą marży.";

// A value or null.
template <class T> nlohmann::ordered_json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_value(const RecurringInvoice& schedule);

Result<RecurringInvoice> load_recurring_schedule(const db::Pool& pool, std::int64_t id, std::int64_t company_id);
Result<RecurringInvoice> load_recurring_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id);

// A schedule made from an invoice of the company: its buyer, payment terms,
// annotations, first bank account and lines, starting with the period after
// the invoice's own (so that period is never billed twice). `day_of_week` in
// `params` is stored numbering (0 = Monday); a tool that takes 1 = Monday ..
// 7 = Sunday converts with `day_of_week_from_iso` first.
Result<RecurringInvoice> create_recurring_from_invoice_core(const db::Pool& pool, std::int64_t company_id,
                                                            std::int64_t invoice_id,
                                                            const db::models::CreateRecurringFromInvoiceParams& params);

// The first date of a schedule made from the invoice with `params`: the
// first occurrence on or after today in a period after the invoice's own.
Result<std::optional<std::string>> first_date_from_invoice(const db::Pool& pool, std::int64_t company_id,
                                                           std::int64_t invoice_id,
                                                           const db::models::CreateRecurringFromInvoiceParams& params);

// An invoice that already bills the period of a schedule's next occurrence:
// one of the company's issued invoices to the schedule's buyer, issued in
// that period, whose lines are the schedule's (by name). The latest such.
struct PeriodInvoice {
    std::int64_t id = 0;
    std::string invoice_number;
    std::string issue_date;
    friend bool operator==(const PeriodInvoice&, const PeriodInvoice&) = default;
};
Result<std::optional<PeriodInvoice>> invoice_of_schedule_period(const db::Pool& pool, std::int64_t company_id,
                                                                std::int64_t schedule_id);

// The first date of an active schedule from today on, passing over the
// periods that an invoice of its service already bills (as the period
// invoice above); none also when its count has already reached its maximum
// (it then completes instead of making one more).
Result<std::optional<std::string>> first_date_for(db::Connection& connection, std::int64_t company_id,
                                                  const RecurringInvoice& schedule);
// Steps 2 to 11 of a creation, shared by the form and by "from an invoice";
// the first date is counted from today, or from `not_before` when later,
// passing over the periods already billed as `first_date_for` does.
Result<RecurringInvoice> store_new_schedule(db::Connection& connection, std::int64_t company_id,
                                            db::models::CreateRecurringInvoicePayload p,
                                            std::optional<util::Date> not_before = std::nullopt);
// Applies the given fields to the stored schedule, checks it again and writes it.
Result<RecurringInvoice> update_recurring_invoice_core(db::Connection& connection, std::int64_t company_id,
                                                       std::int64_t id,
                                                       const db::models::UpdateRecurringInvoicePayload& p);
// "invoice:nbp-rate-missing" for a result without its NBP rate; nothing without a sink.
void emit_rate_missing(core_events::EventSink* sink, const core_events::RecurringGenerationResult& result);

struct Generated {
    core_events::RecurringGenerationResult result;
};
struct Skipped {};
struct Failed {
    std::string text;
};
using ScheduleGenerationOutcome = std::variant<Generated, Skipped, Failed>;

// One occurrence of one schedule into one invoice; never fails towards the caller.
ScheduleGenerationOutcome generate_invoice_from_schedule(const db::Pool& pool, invoices::ExchangeRateSource& rates,
                                                         std::int64_t schedule_id, std::int64_t company_id,
                                                         const std::optional<std::string>& expected_date);

// One attempt for every schedule of the company due today or earlier.
Result<std::vector<core_events::RecurringGenerationResult>>
due_recurring_invoices(const db::Pool& pool, invoices::ExchangeRateSource& rates, std::int64_t company_id);

// The background pass for a company: generates, then reports the run with
// "invoice:nbp-rate-missing" and "recurring:invoices-generated", or with
// "recurring:processing-error".
void run_recurring_pass(const db::Pool& pool, invoices::ExchangeRateSource& rates, std::int64_t company_id,
                        core_events::EventSink& events);
// The reporting half of the pass, for a run whose results came from elsewhere.
void report_recurring_run(std::int64_t company_id, Result<std::vector<core_events::RecurringGenerationResult>> results,
                          core_events::EventSink& events);

} // namespace app_lib::recurring
