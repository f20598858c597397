/*
 * Keeps recurring invoice schedules and turns their planned dates into invoices. Saving checks a
 * schedule, looks for the first date whose period is not billed yet, writes the row and reads it
 * back. Generation moves the row on to its next date before it creates the invoice, and puts the
 * date back if creation fails, so the row itself settles which of several processes bills a date.
 * A pass over the due schedules gathers successes and failures and reports them as events.
 * Failures travel as Result values, which TRY hands to the caller at once.
 */
#include "recurring/recurring.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "db/enum_columns.hpp"
#include "db/models/invoice_mappings.hpp"
#include "db/transactions.hpp"
#include "db/value_checks.hpp"
#include "invoice_rules/payment_checks.hpp"
#include "invoices/create.hpp"
#include "invoices/load.hpp"
#include "invoices/store.hpp"
#include "ksef/sync_failures.hpp"
#include "recurring/source_templates.hpp"
#include "recurring/store.hpp"
#include "registers/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::recurring {

namespace {

using core_events::RecurringGenerationResult;
using db::RecurringStatus;
using db::Row;
using db::models::TemplateLineItem;

// Builds a schedule from one row. The first column that cannot be read ends the work, so the
// caller gets a complete schedule or a failure, with nothing half filled in between.
Result<RecurringInvoice> read_recurring_invoice_row(const Row& row) {
    RecurringInvoice s;
    // Read ahead of the other columns because the failure texts for the line items and the invoice
    // type name the schedule by it.
    s.id = TRY(row.get<std::int64_t>("id"));
    const auto lines_text = TRY(row.get<std::string>("line_items_json"));
    // The lines are kept as JSON text in a single column, so a fault inside that text surfaces
    // here as a failure of the whole schedule.
    auto lines = db::models::template_line_items_from_text(lines_text);
    if (!lines)
        return fail(fmt::format("Nieprawidłowe dane pozycji cyklicznej (id: {}): {}", s.id, lines.error().text()));
    s.line_items = std::move(*lines);
    s.recurrence.interval_type = TRY(db::get_enum_column<db::RecurrenceIntervalType>(row, "interval_type"));
    s.status = TRY(db::get_enum_column<RecurringStatus>(row, "status"));
    s.mode = TRY(db::get_enum_column<db::RecurringMode>(row, "mode"));
    const auto type_text = TRY(row.get<std::string>("invoice_type"));
    auto type = db::parse_invoice_type(type_text);
    if (!type) return fail(fmt::format("Nieznany typ faktury '{}' (id: {}): {}", type_text, s.id, type.error().text()));
    s.invoice_type = *type;
    s.company_id = TRY(row.get<std::int64_t>("company_id"));
    s.name = TRY(row.get<std::string>("name"));
    s.recurrence.interval_value = static_cast<std::int32_t>(TRY(row.get<std::int64_t>("interval_value")));
    s.recurrence.day_of_month = static_cast<std::int32_t>(TRY(row.get<std::int64_t>("day_of_month")));
    if (auto dow = TRY(row.get<std::optional<std::int64_t>>("day_of_week")))
        s.recurrence.day_of_week = static_cast<std::int32_t>(*dow);
    s.recurrence.prefer_business_day = TRY(row.get<bool>("prefer_business_day"));
    s.recurrence.end_date = TRY(row.get<std::optional<std::string>>("end_date"));
    s.recurrence.max_occurrences = TRY(row.get<std::optional<std::int64_t>>("max_occurrences"));
    s.occurrences_generated = TRY(row.get<std::int64_t>("occurrences_generated"));
    s.next_occurrence_date = TRY(row.get<std::optional<std::string>>("next_occurrence_date"));
    s.last_generated_at = TRY(row.get<std::optional<std::string>>("last_generated_at"));
    s.last_generated_invoice_id = TRY(row.get<std::optional<std::int64_t>>("last_generated_invoice_id"));
    s.contractor_id = TRY(row.get<std::optional<std::int64_t>>("contractor_id"));
    s.bank_account_id = TRY(row.get<std::optional<std::int64_t>>("bank_account_id"));
    s.currency_code = TRY(row.get<std::string>("currency_code"));
    s.payment_method = TRY(row.get<std::optional<std::string>>("payment_method"));
    s.payment_description = TRY(row.get<std::optional<std::string>>("payment_description"));
    if (auto days = TRY(row.get<std::optional<std::int64_t>>("payment_days")))
        s.payment_days = static_cast<std::int32_t>(*days);
    s.is_split_payment = TRY(row.get<bool>("is_split_payment"));
    s.use_iban = TRY(row.get<std::optional<bool>>("use_iban"));
    s.is_cash_accounting = TRY(row.get<bool>("is_cash_accounting"));
    s.is_self_billing = TRY(row.get<bool>("is_self_billing"));
    s.is_reverse_charge = TRY(row.get<bool>("is_reverse_charge"));
    s.margin_procedure_type = TRY(row.get<std::optional<std::string>>("margin_procedure_type"));
    s.issue_place = TRY(row.get<std::optional<std::string>>("issue_place"));
    s.notes = TRY(row.get<std::optional<std::string>>("notes"));
    s.is_active = TRY(row.get<bool>("is_active"));
    s.created_at = TRY(row.get<std::string>("created_at"));
    s.updated_at = TRY(row.get<std::string>("updated_at"));
    return s;
}

// The payment check of a save: the trimmed description to store, or the refusal.
Result<std::optional<std::string>> validate_recurring_payment(db::Connection& connection, std::int64_t company_id,
                                                              std::optional<std::int64_t> bank_account_id,
                                                              const std::optional<std::string>& method,
                                                              const std::optional<std::string>& description) {
    // A missing or blank description becomes no value at all: "  przelew " is stored as "przelew",
    // and a text of spaces alone as null.
    std::optional<std::string> trimmed;
    if (description)
        if (auto t = util::trim(*description); !t.empty()) trimmed = std::string(t);
    // With no payment method there is nothing to hold the description against, so the account is
    // not looked up either.
    if (!method) return trimmed;
    std::optional<ksef::xml_parser::PaymentAccountEntry> entry;
    if (bank_account_id) {
        auto row = [&]() -> Result<std::optional<ksef::xml_parser::PaymentAccountEntry>> {
            return registers::select_payment_entry(connection, *bank_account_id, company_id,
                                                   [](const Row& r) -> Result<ksef::xml_parser::PaymentAccountEntry> {
                                                       return ksef::xml_parser::PaymentAccountEntry{
                                                           TRY(r.get<std::string>("kind")),
                                                           TRY(r.get<std::string>("account_name")),
                                                           TRY(r.get<std::optional<std::string>>("identifier"))};
                                                   });
        }();
        // Two outcomes must be kept apart: a failed query refuses the save, while a query that
        // works but finds nothing is handled just below.
        if (!row)
            return fail(
                fmt::format("Nie udało się sprawdzić rodzaju pozycji {}: {}", *bank_account_id, row.error().text()));
        // An account that this company does not have does not stop the save. It is logged, and the
        // method check then runs without an account entry.
        if (!*row)
            log::warn(recurring_log_target,
                      "Harmonogram wskazuje pozycję bank_accounts id={}, której nie ma w firmie {} — pominięta przy "
                      "walidacji opisu płatności",
                      *bank_account_id, company_id);
        entry = std::move(*row);
    }
    // Only the verdict counts. The value of a successful check is dropped, and callers store the
    // method as they received it next to the trimmed description.
    auto checked = ksef::xml_parser::normalize_recurring_payment_method(*method, trimmed, entry);
    if (!checked) {
        log::warn(recurring_log_target, "Zapis harmonogramu odrzucony: {}", checked.error().text());
        return fail(checked.error().text());
    }
    return trimmed;
}

// The checks stop at the first fault, so their order decides which message the user sees. With a
// bad interval and a bad day of month, a new schedule is refused for the interval, an update for
// the day.
Result<void> check_fields_create(const RecurrenceFields& f) {
    TRY(check_interval_value(f.interval_value));
    // A schedule limited by a number of occurrences alone, or by nothing, skips this check.
    if (f.end_date) TRY(check_end_condition(f));
    TRY(check_day_of_month(f.day_of_month));
    TRY(check_end_date_format(f.end_date));
    return check_day_of_week(f.day_of_week);
}

// Runs on the schedule after merging, so stored values are checked along with the changed ones.
// The end condition is checked here with or without an end date.
Result<void> check_fields_update(const RecurrenceFields& f) {
    TRY(check_day_of_month(f.day_of_month));
    TRY(check_interval_value(f.interval_value));
    TRY(check_end_date_format(f.end_date));
    TRY(check_end_condition(f));
    return check_day_of_week(f.day_of_week);
}

// For an optional field whose payload cannot express null: a value replaces the stored one, and an
// absent value keeps it, so a field merged this way can be set but not cleared.
template <class T> void merge(std::optional<T>& target, const std::optional<T>& value) {
    if (value) target = *value;
}
// Here the payload tells null from absent. With a stored end date of 2025-12-31, null removes it,
// a new date replaces it, and leaving the field out keeps it.
template <class T> void merge(std::optional<T>& target, const records::ThreeState<T>& value) {
    if (value.is_null())
        target.reset();
    else if (value.has_value())
        target = value.value();
}
// For a field that always holds a value. The target must have exactly the type inside the
// optional, so an int32 field paired with an int64 payload fails to compile instead of being
// narrowed unseen.
template <class T> void merge(T& target, const std::optional<T>& value) {
    if (value) target = *value;
}

// ---- generation

// One statement of the store on a connection of its own.
template <class Work>
auto on_connection(const db::Pool& pool, Work&& work) -> std::invoke_result_t<Work&, db::Connection&> {
    // The connection is held for this one piece of work, so generate keeps none while it waits for
    // an exchange rate or while invoice creation, which is given the pool, runs. The work has to
    // return a Result, because a failed acquire leaves through the same return type.
    auto connection = TRY(pool->acquire());
    return work(*connection);
}

// Issue and sale date are both the planned date, not the day on which generation runs, so an
// invoice made late still belongs to the period it bills.
db::models::CreateInvoicePayload invoice_payload(const RecurringInvoice& s, const std::string& date,
                                                 std::optional<std::string> due_date) {
    db::models::CreateInvoicePayload p;
    // Copied first, so that the assignments below have the last word over whatever the copy puts
    // in these fields.
    db::models::copy_invoice_terms(p, s);
    p.direction = db::Direction::Issued;
    p.issue_date = date;
    p.sale_date = date;
    p.due_date = std::move(due_date);
    p.bank_account_id = s.bank_account_id;
    p.line_items = db::models::template_lines_to_line_payloads(s.line_items);
    return p;
}

// Makes the invoice for one schedule's next date. Whatever can be checked without writing an
// invoice comes first, then the date is claimed, then the invoice is created and finally noted on
// the schedule. Claiming before creating makes a second process give up rather than bill the date
// again; the price is that a failed creation has to return the date. Failed carries a text for the
// user, while Skipped means that the date was taken or the schedule changed meanwhile.
ScheduleGenerationOutcome generate(const db::Pool& pool, invoices::ExchangeRateSource& rates, std::int64_t id,
                                   std::int64_t company_id, const std::optional<std::string>& expected) {
    auto loaded = load_recurring_schedule(pool, id, company_id);
    if (!loaded) return Failed{loaded.error().text()};
    const RecurringInvoice& s = *loaded;
    // Must come before the status check. If another process has billed the last date, the stored
    // date is empty or different and the call counts as skipped; checked later, the same case
    // could be reported as a failure. Without an expected date the stored one is used, whatever it
    // is.
    if (expected && s.next_occurrence_date != expected) {
        log::info(recurring_log_target, "Harmonogram #{}: termin {} wygenerował już inny proces — pominięty", id,
                  *expected);
        return Skipped{};
    }
    if (s.status != RecurringStatus::Active)
        return Failed{fmt::format("Faktura cykliczna nie jest aktywna (status: {})", db::to_text(s.status))};
    // A refused type would fail again at each attempt, so the schedule is paused as well. The call
    // ends in a failure whether or not the pause succeeds; only the text and the log level tell
    // the two apart.
    if (auto permitted = check_recurring_invoice_type(s.invoice_type); !permitted) {
        const std::string& refused = permitted.error().text();
        auto paused = on_connection(pool, [&](db::Connection& c) { return pause_schedule(c, id, company_id); });
        if (paused) {
            log::warn(recurring_log_target,
                      "Harmonogram #{} wstrzymany: typ faktury {} poza harmonogramem, dokument nie został "
                      "wygenerowany",
                      id, db::to_text(s.invoice_type));
            return Failed{fmt::format("{} Aplikacja wstrzymała harmonogram. {}", refused, resume_advice)};
        }
        log::error(recurring_log_target, "Harmonogram #{}: nie udało się wstrzymać po strażniku typu: {}", id,
                   paused.error().text());
        return Failed{fmt::format("{} Nie udało się wstrzymać harmonogramu: {}", refused, paused.error().text())};
    }
    // An active schedule can still lack a date, and the rest of the function needs one for the
    // invoice and for the claim.
    if (!s.next_occurrence_date) return Failed{"Brak zaplanowanej daty — faktura cykliczna może być zakończona"};
    const std::string date = *s.next_occurrence_date;
    std::optional<std::string> due_date;
    // Without payment days the invoice gets no due date.
    if (s.payment_days) {
        if (auto day = util::parse_date(date)) {
            auto due = due_date_after(*day, *s.payment_days);
            if (!due) return Failed{due.error().text()};
            due_date = *due;
        } else {
            log::warn(recurring_log_target, "Nie udało się sparsować issue_date '{}' do obliczenia due_date: {}", date,
                      "oczekiwany format YYYY-MM-DD");
            // An issue date that cannot be parsed is logged and reused as the due date text; it
            // does not end the work at this point.
            due_date = date;
        }
    }
    auto payload = invoice_payload(s, date, due_date);
    // The count already includes the invoice about to be made. With a limit of 12 and 11
    // generated, 12 is passed, so the limit is judged as it will stand afterwards. A failure here
    // leaves the schedule as it was, since nothing has been claimed.
    auto next = next_occurrence_date(date, s.recurrence, s.occurrences_generated + 1);
    if (!next) return Failed{next.error().text()};
    // A rate that cannot be fetched stops the work before the date is claimed, so the date stays
    // on the schedule for a later attempt. The fetched value is not kept; invoice creation
    // receives the same source. The code is compared in upper case, so "pln" needs no rate either.
    if (util::to_upper_ascii(s.currency_code) != "PLN")
        if (auto rate = rates.fetch(s.currency_code, date); !rate)
            return Failed{
                fmt::format("Nie udało się pobrać kursu NBP dla {}: {}", s.currency_code, rate.error().text())};
    // Claims the date. The count and date read at the start go along as the state the row is
    // expected to be in, and one changed row means the claim won. If two processes both read count
    // 4 and the same date, the first moves the row on and the second, changing no row, ends as
    // skipped.
    auto advanced = on_connection(pool, [&](db::Connection& c) {
        return advance_schedule(c, id, company_id, s.occurrences_generated, date, *next);
    });
    if (!advanced) return Failed{advanced.error().text()};
    if (*advanced != 1) {
        log::info(recurring_log_target,
                  "Harmonogram #{}: termin {} zajął inny proces albo harmonogram zmienił się po odczycie — pominięty",
                  id, date);
        return Skipped{};
    }
    const auto status = s.mode == db::RecurringMode::ReadyToSend ? invoices::InitialStatus::ReadyToSend
                                                                 : invoices::InitialStatus::Draft;
    auto created =
        invoices::create_invoice_entry(std::move(payload), pool, rates, StoredTemplates(pool), company_id, status);
    if (!created) {
        const std::string text = created.error().text();
        // Gives the claimed date back. The next date goes along too, because that is what the
        // claim wrote: a row that has moved on since is not overwritten.
        auto restored = on_connection(
            pool, [&](db::Connection& c) { return restore_schedule(c, id, s.occurrences_generated, date, *next); });
        // With the date back in place, the creation error says all there is to say. Otherwise the
        // date has left the schedule without an invoice, and both the log and the returned text
        // have to name it so that someone can bill it by hand.
        if (restored && *restored == 1) return Failed{text};
        const std::string cause = restored ? std::string("harmonogram zmienił się w trakcie")
                                           : fmt::format("błąd bazy: {}", restored.error().text());
        log::error(recurring_log_target,
                   "Harmonogram #{}: termin {} nie wrócił do harmonogramu ({}); faktura za ten termin nie powstała", id,
                   date, cause);
        return Failed{fmt::format("{} Termin {} nie wrócił do harmonogramu ({}), faktura za ten termin nie powstała.",
                                  text, date, cause)};
    }
    const auto& invoice = created->invoice.invoice;
    std::vector<std::string> warnings;
    // From here on the invoice exists, so a failure must not end in Failed, which would tell the
    // user that this date was not billed. It becomes a warning inside a successful result.
    auto noted = on_connection(pool, [&](db::Connection& c) { return note_generated_invoice(c, id, invoice.id); });
    if (!noted) {
        log::error(recurring_log_target,
                   "Harmonogram #{}: nie zapisano faktury {} (ID {}) jako ostatnio wygenerowanej: {}", id,
                   invoice.invoice_number, invoice.id, noted.error().text());
        warnings.push_back(fmt::format("Harmonogram nie zapisał tej faktury jako ostatnio wygenerowanej, więc lista "
                                       "harmonogramów pokazuje poprzednią. Przyczyna: {}",
                                       noted.error().text()));
    }
    RecurringGenerationResult result;
    result.recurring_id = id;
    result.recurring_name = s.name;
    result.invoice_id = invoice.id;
    result.invoice_number = invoice.invoice_number;
    if (!warnings.empty()) result.warnings = std::move(warnings);
    // Creation can succeed and still report a rate error. The details are carried along for
    // emit_rate_missing, and the outcome stays a success.
    if (created->nbp_error)
        result.nbp_rate_missing = core_events::InvoiceNbpRateMissingPayload{
            invoice.id, invoice.invoice_number, invoice.currency_code, invoice.issue_date, created->nbp_error->text()};
    return Generated{std::move(result)};
}

} // namespace

namespace {

// Today, or a later day from which a schedule's first date is counted.
util::Date counting_from(const std::optional<util::Date>& not_before) {
    // A start that lies in the past gives way to today, so a schedule made from an old invoice
    // brings no backlog. If today is 2025-06-15, a start of 2025-03-01 yields 2025-06-15, while
    // 2025-07-01 is kept.
    const auto today = util::today_local();
    return not_before && std::chrono::sys_days{*not_before} > std::chrono::sys_days{today} ? *not_before : today;
}

// The recurrence of a new schedule, the absent fields at their defaults.
template <class Payload> RecurrenceFields recurrence_of(const Payload& p) {
    // A template because both the payload of a new schedule and the parameters for making one from
    // an invoice pass through it. Sharing the defaults keeps the previewed first date in step with
    // the one stored later.
    RecurrenceFields f;
    f.interval_type = p.interval_type.value_or(db::RecurrenceIntervalType::Monthly);
    f.interval_value = p.interval_value.value_or(1);
    f.day_of_month = p.day_of_month.value_or(1);
    f.day_of_week = p.day_of_week;
    f.prefer_business_day = p.prefer_business_day.value_or(true);
    f.end_date = p.end_date;
    f.max_occurrences = p.max_occurrences;
    return f;
}

// Where a schedule made from the invoice starts: the period after the one it was issued in.
Result<std::optional<util::Date>> period_after_invoice(const db::models::Invoice& invoice,
                                                       const RecurrenceFields& fields) {
    const auto issued = util::parse_date(invoice.issue_date);
    // An issue date that cannot be parsed is no error: with no start given, counting_from begins
    // today.
    if (!issued) return std::optional<util::Date>{};
    return std::optional(TRY(next_period_start(*issued, fields)));
}

// What a schedule bills: its buyer and its lines, by name.
struct Service {
    std::optional<std::int64_t> contractor_id;
    std::vector<std::string> line_names; // sorted
};

// Reduces a schedule to what can be recognised on an invoice. Names are trimmed here just as
// invoice_billing trims those it reads; trimming on one side only would make equal services look
// different.
Service service_of(std::optional<std::int64_t> contractor_id, const std::vector<TemplateLineItem>& lines) {
    Service service{contractor_id, {}};
    for (const auto& line : lines) service.line_names.emplace_back(util::trim(line.name));
    // Sorting lets the lists be compared whole: Hosting, Domena equals Domena, Hosting. Repeats
    // count, so two lines named Hosting do not match an invoice with one.
    std::ranges::sort(service.line_names);
    return service;
}

// The latest invoice of the service to its buyer issued in the occurrence's period.
Result<std::optional<PeriodInvoice>> invoice_billing(db::Connection& connection, std::int64_t company_id,
                                                     const Service& service, const RecurrenceFields& fields,
                                                     util::Date occurrence) {
    // Without a buyer or without lines there is nothing to recognise an invoice by, so the period
    // counts as not billed.
    if (!service.contractor_id || service.line_names.empty()) return std::optional<PeriodInvoice>{};
    const auto period = TRY(occurrence_period(occurrence, fields));
    const auto lines = TRY(invoices::store::select_buyer_invoice_lines(connection, company_id, *service.contractor_id,
                                                                       util::format_date(period.first),
                                                                       util::format_date(period.last)));
    // Each row is one invoice line, and neighbouring rows with the same invoice id form one
    // invoice. For ids 7, 7, 5 the first group is rows 0 and 1, and the walk goes on at row 2.
    // This relies on the query returning an invoice's lines side by side; the row order also
    // decides which match is found first.
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = at;
        std::vector<std::string> names;
        for (; end < lines.size() && lines[end].invoice_id == lines[at].invoice_id; ++end)
            names.emplace_back(util::trim(lines[end].line_name));
        std::ranges::sort(names);
        // The full set of names must agree, so an invoice with one line more or fewer is no match.
        // Prices and quantities play no part.
        if (names == service.line_names)
            return std::optional(PeriodInvoice{lines[at].invoice_id, lines[at].invoice_number, lines[at].issue_date});
        at = end;
    }
    return std::optional<PeriodInvoice>{};
}

// How many billed periods in a row a first date passes over at the most.
constexpr int billed_periods_passed = 24;

// The first occurrence on or after `from` whose period no invoice of the
// service bills yet; none when the schedule makes no further invoice.
Result<std::optional<std::string>> first_unbilled_date(db::Connection& connection, std::int64_t company_id,
                                                       const Service& service, const RecurrenceFields& fields,
                                                       std::int64_t generated, util::Date from) {
    // A used-up limit ends the search before a date is computed: 12 allowed and 12 generated gives
    // no date, which an update of an active schedule turns into the Completed status.
    if (fields.max_occurrences && *fields.max_occurrences <= generated) return std::optional<std::string>{};
    auto date = TRY(first_occurrence_date(fields, from));
    // The bound keeps a long run of billed periods from causing endless queries. Once 24 have been
    // passed, the date reached is returned without looking at its own period. The loop also ends
    // when the schedule has no further date.
    for (int passed = 0; date && passed < billed_periods_passed; ++passed) {
        const auto day = util::parse_date(*date);
        // Stops at the first free period. A date that cannot be parsed also stops the search and
        // is returned as it is, whereas a failed query leaves the function through TRY.
        if (!day || !TRY(invoice_billing(connection, company_id, service, fields, *day))) break;
        // The count stays the same on purpose of the limit: a period billed by some other invoice
        // does not use up one of the schedule's own occurrences.
        date = TRY(next_occurrence_date(*date, fields, generated));
    }
    return date;
}

} // namespace

// Counts from today and not from the stored date, so the result depends only on the recurrence,
// the count so far and the invoices already issued.
Result<std::optional<std::string>> first_date_for(db::Connection& connection, std::int64_t company_id,
                                                  const RecurringInvoice& s) {
    return first_unbilled_date(connection, company_id, service_of(s.contractor_id, s.line_items), s.recurrence,
                               s.occurrences_generated, util::today_local());
}

// Stores a new schedule on the caller's connection, which lets the caller put the checks, the
// search for billed periods and the insert into one transaction. All checks precede the insert, so
// a refused payload writes nothing.
Result<RecurringInvoice> store_new_schedule(db::Connection& connection, std::int64_t company_id,
                                            db::models::CreateRecurringInvoicePayload p,
                                            std::optional<util::Date> not_before) {
    TRY(check_schedule_texts(p));
    const auto type = p.invoice_type.value_or(db::InvoiceType::Vat);
    TRY(reject_template_invoice_type_text(type));
    const RecurrenceFields f = recurrence_of(p);
    const auto description = TRY(
        validate_recurring_payment(connection, company_id, p.bank_account_id, p.payment_method, p.payment_description));
    TRY(check_plan_lines(p.line_items));
    const std::string lines = db::models::template_line_items_to_text(p.line_items);
    TRY(check_fields_create(f));
    // A new schedule has generated nothing, hence the count of 0. The service is taken from the
    // payload, because there is no stored row to read it from yet.
    const auto next = TRY(first_unbilled_date(connection, company_id, service_of(p.contractor_id, p.line_items), f, 0,
                                              counting_from(not_before)));
    // The values are matched by position. Neighbours of the same type, such as the flags or the
    // optional texts, could trade places without a compile error, so a change here has to follow
    // the field order of the row type.
    TRY(insert_schedule(connection, company_id,
                        {p.name,
                         std::string(db::to_text(f.interval_type)),
                         f.interval_value,
                         f.day_of_month,
                         f.day_of_week,
                         f.prefer_business_day,
                         f.end_date,
                         f.max_occurrences,
                         next,
                         RecurringStatus::Active,
                         std::string(db::to_text(p.mode.value_or(db::RecurringMode::Draft))),
                         p.contractor_id,
                         p.bank_account_id,
                         p.currency_code.value_or("PLN"),
                         p.payment_method,
                         description,
                         p.payment_days,
                         p.is_split_payment.value_or(false),
                         p.use_iban,
                         p.is_cash_accounting.value_or(false),
                         p.is_self_billing.value_or(false),
                         p.is_reverse_charge.value_or(false),
                         std::string(db::to_text(type)),
                         p.margin_procedure_type,
                         p.issue_place,
                         p.notes,
                         lines}));
    // The row id is that of the latest insert on this connection, so no other insert may come
    // between. Reading the row back returns what the database holds, including columns not given
    // above, such as the timestamps.
    return load_recurring_schedule(connection, connection.last_insert_rowid(), company_id);
}

// Applies a partial change: the stored schedule is loaded, the payload laid over it, and the
// result checked and written as a whole row. A change is therefore judged together with the stored
// values it will live with.
Result<RecurringInvoice> update_recurring_invoice_core(db::Connection& connection, std::int64_t company_id,
                                                       std::int64_t id,
                                                       const db::models::UpdateRecurringInvoicePayload& p) {
    auto s = TRY(load_recurring_schedule(connection, id, company_id));
    // Kept aside because the merge below overwrites the type, and the later check needs to know
    // whether it really changed.
    const auto stored_type = s.invoice_type;
    // A reference into s, so the merges through f change the schedule that is written at the end.
    auto& f = s.recurrence;
    merge(s.name, p.name);
    merge(f.interval_type, p.interval_type);
    merge(f.interval_value, p.interval_value);
    merge(f.day_of_month, p.day_of_month);
    merge(f.day_of_week, p.day_of_week);
    merge(f.prefer_business_day, p.prefer_business_day);
    merge(f.end_date, p.end_date);
    merge(f.max_occurrences, p.max_occurrences);
    merge(s.mode, p.mode);
    merge(s.contractor_id, p.contractor_id);
    merge(s.bank_account_id, p.bank_account_id);
    merge(s.currency_code, p.currency_code);
    merge(s.payment_method, p.payment_method);
    merge(s.payment_days, p.payment_days);
    merge(s.is_split_payment, p.is_split_payment);
    merge(s.use_iban, p.use_iban);
    merge(s.is_cash_accounting, p.is_cash_accounting);
    merge(s.is_self_billing, p.is_self_billing);
    merge(s.is_reverse_charge, p.is_reverse_charge);
    merge(s.invoice_type, p.invoice_type);
    merge(s.margin_procedure_type, p.margin_procedure_type);
    merge(s.issue_place, p.issue_place);
    merge(s.notes, p.notes);
    merge(s.line_items, p.line_items);
    // The payment data is checked only when the payload touches it, so renaming a schedule does
    // not fail over payment details stored earlier. The method and the account are merged by now,
    // which lets the check see the combination that will be stored.
    if (!p.payment_method.is_absent() || !p.payment_description.is_absent() || !p.bank_account_id.is_absent()) {
        // Merged into a copy, so the schedule itself receives only the trimmed text that passed
        // the check.
        std::optional<std::string> description = s.payment_description;
        merge(description, p.payment_description);
        s.payment_description =
            TRY(validate_recurring_payment(connection, company_id, s.bank_account_id, s.payment_method, description));
    }
    // Sending the stored type again is not a change. A schedule whose type is no longer accepted
    // can thus still be edited in its other fields.
    if (p.invoice_type && *p.invoice_type != stored_type) TRY(reject_template_invoice_type_text(*p.invoice_type));
    TRY(check_schedule_texts(s));
    TRY(check_plan_lines(s.line_items));
    const std::string lines = db::models::template_line_items_to_text(s.line_items);
    TRY(check_fields_update(f));
    // Schedules that are not active keep their stored date and status; raising the limit of a
    // completed one does not start it again here. For an active one the date is worked out anew
    // after any edit, even one that only touches the name.
    if (s.status == RecurringStatus::Active) {
        s.next_occurrence_date = TRY(first_date_for(connection, company_id, s));
        if (!s.next_occurrence_date) s.status = RecurringStatus::Completed;
    }
    // Matched by position, in the same order as the insert in store_new_schedule, so a new column
    // has to be added at the same place in both lists.
    TRY(update_schedule(connection, id, company_id,
                        {s.name,
                         std::string(db::to_text(f.interval_type)),
                         f.interval_value,
                         f.day_of_month,
                         f.day_of_week,
                         f.prefer_business_day,
                         f.end_date,
                         f.max_occurrences,
                         s.next_occurrence_date,
                         s.status,
                         std::string(db::to_text(s.mode)),
                         s.contractor_id,
                         s.bank_account_id,
                         s.currency_code,
                         s.payment_method,
                         s.payment_description,
                         s.payment_days,
                         s.is_split_payment,
                         s.use_iban,
                         s.is_cash_accounting,
                         s.is_self_billing,
                         s.is_reverse_charge,
                         std::string(db::to_text(s.invoice_type)),
                         s.margin_procedure_type,
                         s.issue_place,
                         s.notes,
                         lines}));
    return load_recurring_schedule(connection, id, company_id);
}

// Does nothing without a sink or when no rate is missing, so callers can pass each result through
// without testing it first.
void emit_rate_missing(core_events::EventSink* sink, const RecurringGenerationResult& result) {
    if (!sink || !result.nbp_rate_missing.has_value()) return;
    sink->emit(core_events::CoreEvent::InvoiceNbpRateMissing,
               core_events::payload_to_event_value(result.nbp_rate_missing.value(),
                                                   [](const auto& p) { return records::to_value(p); }));
}

// The ordered JSON type keeps insertion order, so the sequence of these assignments is the order
// of the keys in the output.
nlohmann::ordered_json to_value(const RecurringInvoice& s) {
    const auto& f = s.recurrence;
    nlohmann::ordered_json v;
    v["id"] = s.id;
    v["company_id"] = s.company_id;
    v["name"] = s.name;
    v["interval_type"] = db::to_text(f.interval_type);
    v["interval_value"] = f.interval_value;
    v["day_of_month"] = f.day_of_month;
    v["day_of_week"] = optional_value(f.day_of_week);
    v["prefer_business_day"] = f.prefer_business_day;
    v["end_date"] = optional_value(f.end_date);
    v["max_occurrences"] = optional_value(f.max_occurrences);
    v["occurrences_generated"] = s.occurrences_generated;
    v["next_occurrence_date"] = optional_value(s.next_occurrence_date);
    v["last_generated_at"] = optional_value(s.last_generated_at);
    v["last_generated_invoice_id"] = optional_value(s.last_generated_invoice_id);
    v["status"] = db::to_text(s.status);
    v["mode"] = db::to_text(s.mode);
    v["contractor_id"] = optional_value(s.contractor_id);
    v["bank_account_id"] = optional_value(s.bank_account_id);
    v["currency_code"] = s.currency_code;
    v["payment_method"] = optional_value(s.payment_method);
    v["payment_description"] = optional_value(s.payment_description);
    v["payment_days"] = optional_value(s.payment_days);
    v["is_split_payment"] = s.is_split_payment;
    v["use_iban"] = optional_value(s.use_iban);
    v["is_cash_accounting"] = s.is_cash_accounting;
    v["is_self_billing"] = s.is_self_billing;
    v["is_reverse_charge"] = s.is_reverse_charge;
    v["invoice_type"] = db::to_text(s.invoice_type);
    v["margin_procedure_type"] = optional_value(s.margin_procedure_type);
    v["issue_place"] = optional_value(s.issue_place);
    v["notes"] = optional_value(s.notes);
    // Goes through the text form used for the stored column and parses it again, so that the lines
    // appear as nested JSON and not as one quoted string.
    v["line_items"] = nlohmann::ordered_json::parse(db::models::template_line_items_to_text(s.line_items));
    v["is_active"] = s.is_active;
    v["created_at"] = s.created_at;
    v["updated_at"] = s.updated_at;
    return v;
}

Result<RecurringInvoice> load_recurring_schedule(const db::Pool& pool, std::int64_t id, std::int64_t company_id) {
    auto connection = TRY(pool->acquire());
    return load_recurring_schedule(*connection, id, company_id);
}

Result<RecurringInvoice> load_recurring_schedule(db::Connection& connection, std::int64_t id, std::int64_t company_id) {
    // The row reader's Result is wrapped in a second one, so a row that cannot be read reaches the
    // last return with its own failure text. An empty row then has a single meaning: this company
    // has no schedule with that id.
    auto row = TRY(select_schedule(connection, id, company_id, [](const Row& r) -> Result<Result<RecurringInvoice>> {
        return read_recurring_invoice_row(r);
    }));
    if (!row) return fail(ErrorKind::NotFound, std::string(not_found_text));
    return std::move(*row);
}

// Nothing on this path compares the date with today, so a call without an expected date bills the
// next planned date even if it still lies ahead.
ScheduleGenerationOutcome generate_invoice_from_schedule(const db::Pool& pool, invoices::ExchangeRateSource& rates,
                                                         std::int64_t schedule_id, std::int64_t company_id,
                                                         const std::optional<std::string>& expected_date) {
    return generate(pool, rates, schedule_id, company_id, expected_date);
}

Result<std::vector<RecurringGenerationResult>>
due_recurring_invoices(const db::Pool& pool, invoices::ExchangeRateSource& rates, std::int64_t company_id) {
    struct Due {
        std::int64_t id;
        std::string name;
        std::string date;
    };
    const std::string today = util::format_date(util::today_local());
    // The whole list is read and the connection released before the first invoice is made, since
    // generate acquires its own connections and changes the very rows being selected.
    auto due = TRY([&]() -> Result<std::vector<Due>> {
        auto connection = TRY(pool->acquire());
        return select_due_schedules(*connection, company_id, today, [](const Row& r) -> Result<Due> {
            return Due{TRY(r.get<std::int64_t>("id")), TRY(r.get<std::string>("name")),
                       TRY(r.get<std::string>("next_occurrence_date"))};
        });
    }());
    std::vector<RecurringGenerationResult> results;
    for (const auto& row : due) {
        // The date from the list goes along as the expected one, so a schedule that moved on since
        // the query is skipped. Each listed schedule is tried once: one that is three dates behind
        // gets one invoice in this pass and needs later passes for the others.
        auto outcome = generate(pool, rates, row.id, company_id, row.date);
        if (auto* generated = std::get_if<Generated>(&outcome)) {
            results.push_back(std::move(generated->result));
        } else if (auto* failed = std::get_if<Failed>(&outcome)) {
            // A failure costs only its own schedule. It is recorded under the schedule's id and
            // name, and the loop goes on. A skipped schedule matches neither branch and leaves no
            // entry.
            log::error(recurring_log_target, "Błąd generowania faktury cyklicznej #{}: {}", row.id, failed->text);
            RecurringGenerationResult result;
            result.recurring_id = row.id;
            result.recurring_name = row.name;
            result.error = failed->text;
            results.push_back(std::move(result));
        }
    }
    return results;
}

void run_recurring_pass(const db::Pool& pool, invoices::ExchangeRateSource& rates, std::int64_t company_id,
                        core_events::EventSink& events) {
    // The result is handed over unopened, so a pass that failed as a whole is reported too.
    report_recurring_run(company_id, due_recurring_invoices(pool, rates, company_id), events);
}

// Turns the outcome of a pass into events. A pass that could not run at all ends in one error
// event; a pass that ran ends in one report, preceded by an event for each invoice without its
// exchange rate.
void report_recurring_run(std::int64_t company_id, Result<std::vector<RecurringGenerationResult>> results,
                          core_events::EventSink& events) {
    constexpr std::string_view target = "app_lib::background::recurring";
    if (!results) {
        const std::string details = results.error().text();
        log::error(target, "Błąd przetwarzania faktur cyklicznych (firma {}): {}", company_id, details);
        // Carries two texts: a general message for the class of the error and the exact failure
        // text as details.
        core_events::RecurringRunError error{
            company_id, std::string(ksef::sync_failure_class_message(ksef::classify_sync_error(results.error()))),
            details};
        events.emit(core_events::CoreEvent::RecurringProcessingError,
                    core_events::payload_to_event_value(error, [](const auto& p) { return records::to_value(p); }));
        return;
    }
    core_events::RecurringRunReport report;
    report.company_id = company_id;
    for (auto& result : *results) {
        // Has to come before the move that follows, which takes the contents out of the result.
        emit_rate_missing(&events, result);
        (result.error ? report.failed : report.generated).push_back(std::move(result));
    }
    if (!report.generated.empty()) log::info(target, "Wygenerowano {} faktur cyklicznych", report.generated.size());
    if (report.generated.empty() && report.failed.empty())
        log::debug(target, "Brak zaległych faktur cyklicznych do wygenerowania");
    if (!report.failed.empty()) log::error(target, "Błąd generowania {} faktur cyklicznych", report.failed.size());
    // Sent for an empty report as well, so a listener learns that the pass is over even when
    // nothing was due.
    events.emit(core_events::CoreEvent::RecurringInvoicesGenerated,
                core_events::payload_to_event_value(report, [](const auto& p) { return records::to_value(p); }));
}

// Builds a schedule from an existing invoice: the rhythm, name, mode and payment days come from
// the parameters, while the buyer, payment terms, flags and lines come from the invoice. Saving
// then goes through store_new_schedule and its checks.
Result<RecurringInvoice>
create_recurring_from_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                   const db::models::CreateRecurringFromInvoiceParams& params) {
    const auto invoice = TRY(invoices::load_invoice_by_id(pool, company_id, invoice_id));
    if (invoice.invoice.document_kind == db::DocumentKind::Proforma) {
        log::warn(recurring_log_target, "create_recurring_from_invoice: odrzucono pro-formę id={}", invoice_id);
        return fail("Nie można utworzyć dokumentu na podstawie pro-formy. Użyj akcji \"Otrzymano wpłatę\", aby "
                    "przekształcić ją w fakturę VAT lub zaliczkową.");
    }
    std::vector<TemplateLineItem> lines = db::models::invoice_lines_to_template_lines(invoice.line_items);
    std::optional<std::int64_t> bank_account_id;
    {
        auto connection = TRY(pool->acquire());
        // The layers separate three cases: no account row at all, a row whose column could not be
        // read, and a column that was read but may be null.
        std::optional<Result<std::optional<std::int64_t>>> row;
        TRY(invoices::store::visit_first_bank_account(*connection, invoice_id, [&](const Row& r) -> Result<void> {
            // A read fault is stored rather than returned, so the visit itself still succeeds and
            // the fault ends as a warning below; only a failed query stops the creation.
            row.emplace(r.get<std::optional<std::int64_t>>("bank_account_id"));
            return {};
        }));
        if (row) {
            if (*row)
                bank_account_id = **row;
            else
                log::warn(recurring_log_target,
                          "create_recurring_from_invoice: failed to read bank_account_id from invoice_bank_accounts "
                          "for invoice {}: {}; recurring schedule will be created without a bank account FK",
                          invoice_id, row->error().text());
        }
    }
    const auto& i = invoice.invoice;
    // Starting with the period after the invoice keeps the schedule from billing the invoice's own
    // period again. The defaults are applied here too, because the length of a period depends on
    // them.
    const auto start = TRY(period_after_invoice(i, recurrence_of(params)));
    db::models::CreateRecurringInvoicePayload p;
    p.name = params.name;
    p.interval_type = params.interval_type;
    p.interval_value = params.interval_value;
    p.day_of_month = params.day_of_month;
    p.day_of_week = params.day_of_week;
    p.prefer_business_day = params.prefer_business_day;
    p.end_date = params.end_date;
    p.max_occurrences = params.max_occurrences;
    p.mode = params.mode;
    p.payment_days = params.payment_days;
    p.contractor_id = i.contractor_id;
    p.bank_account_id = bank_account_id;
    p.currency_code = i.currency_code;
    p.payment_method = i.payment_method;
    p.payment_description = i.payment_description;
    p.is_split_payment = i.is_split_payment;
    p.use_iban = i.use_iban;
    p.is_cash_accounting = i.is_cash_accounting;
    p.is_self_billing = i.is_self_billing;
    p.is_reverse_charge = i.is_reverse_charge;
    p.invoice_type = i.invoice_type;
    p.margin_procedure_type = i.margin_procedure_type;
    p.issue_place = i.issue_place;
    p.notes = i.notes;
    p.line_items = std::move(lines);
    // The connection used for the account was released with its block above, so the transaction
    // does not wait for a second one while the first is held.
    return db::with_transaction(
        pool, [&](db::Connection& connection) { return store_new_schedule(connection, company_id, p, start); });
}

// Previews the first date that creating a schedule from this invoice would give, and writes
// nothing. To agree with the creation it uses the same defaults, the same start, the same service
// and a count of 0; a change to one path belongs in the other as well.
Result<std::optional<std::string>> first_date_from_invoice(const db::Pool& pool, std::int64_t company_id,
                                                           std::int64_t invoice_id,
                                                           const db::models::CreateRecurringFromInvoiceParams& params) {
    const auto invoice = TRY(invoices::load_invoice_by_id(pool, company_id, invoice_id));
    const RecurrenceFields f = recurrence_of(params);
    // Only the recurrence is checked. Texts, invoice type, payment data and lines are judged when
    // the schedule is saved, so a date shown here does not promise that the save will succeed.
    TRY(check_fields_create(f));
    const auto from = counting_from(TRY(period_after_invoice(invoice.invoice, f)));
    auto connection = TRY(pool->acquire());
    return first_unbilled_date(
        *connection, company_id,
        service_of(invoice.invoice.contractor_id, db::models::invoice_lines_to_template_lines(invoice.line_items)), f,
        0, from);
}

// Finds an invoice that already bills the period of the schedule's next date. The generate
// function does not look for one itself, so a caller has to ask here before generating if it wants
// to know of a double billing.
Result<std::optional<PeriodInvoice>> invoice_of_schedule_period(const db::Pool& pool, std::int64_t company_id,
                                                                std::int64_t schedule_id) {
    const auto s = TRY(load_recurring_schedule(pool, schedule_id, company_id));
    const auto date = s.next_occurrence_date ? util::parse_date(*s.next_occurrence_date) : std::nullopt;
    // A schedule with no planned date, or one that cannot be parsed, has no period to look into,
    // and the answer is none rather than a failure.
    if (!date) return std::optional<PeriodInvoice>{};
    auto connection = TRY(pool->acquire());
    return invoice_billing(*connection, company_id, service_of(s.contractor_id, s.line_items), s.recurrence, *date);
}

} // namespace app_lib::recurring
