/*
 * Turns a schedule's recurrence fields into calendar dates, and refuses field values and invoice
 * types that a schedule cannot hold. Weekly schedules move by days from the stored weekday; the
 * other intervals move by whole months through month_step and add_months. A date that was moved to
 * a business day is first traced back to its own month or weekday and only then stepped, so moves
 * do not add up. Both occurrence rules finish in limit_by_end_date: a missing date from them means
 * no further invoice, while an error means the calendar range was left.
 */
#include "recurring/recurring_rules.hpp"

#include <fmt/format.h>

#include "db/models/invoice_mappings.hpp"
#include "invoice_rules/line_amounts.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/payload_rules.hpp"
#include "recurring/polish_holidays.hpp"
#include "util/log.hpp"

namespace app_lib::recurring {

namespace {

using db::InvoiceType;
using db::RecurrenceIntervalType;
using namespace std::chrono;

constexpr std::string_view out_of_range_text = "Data terminu wykracza poza obsługiwany zakres kalendarza";
// A later year would need five digits and break the YYYY-MM-DD text in which dates are stored and
// compared in SQL.
constexpr int last_supported_year = 9999;

std::string quoted_type(std::string_view label, InvoiceType type) {
    return fmt::format("\"{}\" ({})", label, db::to_text(type));
}

// Months between two occurrences. Weekly would fall into the default of 1, so callers branch on
// Weekly before asking.
std::int64_t month_step(const RecurrenceFields& fields) {
    switch (fields.interval_type) {
    case RecurrenceIntervalType::Quarterly: return 3;
    case RecurrenceIntervalType::Yearly: return 12;
    case RecurrenceIntervalType::Custom: return fields.interval_value;
    default: return 1;
    }
}

struct YearMonth {
    int year;
    unsigned month;
};

Result<YearMonth> add_months(YearMonth base, std::int64_t step) {
    // Counts months from year 0 so that one addition carries over years both ways: November 2025
    // plus 3 is 2025 * 12 + 10 + 3 = 24313, which divides back into year 2026, remainder 1, so
    // February. An index below 12 lies before year 1 and is refused before the division, which
    // also keeps the remainder from being negative.
    const std::int64_t index = static_cast<std::int64_t>(base.year) * 12 + (base.month - 1) + step;
    if (index < 12 || index / 12 > last_supported_year) return fail(std::string(out_of_range_text));
    return YearMonth{static_cast<int>(index / 12), static_cast<unsigned>(index % 12) + 1};
}

YearMonth year_month_of(util::Date date) {
    return {static_cast<int>(date.year()), static_cast<unsigned>(date.month())};
}

util::Date occurrence_in(YearMonth at, const RecurrenceFields& fields) {
    return polish_holidays::compute_occurrence_date(at.year, at.month, static_cast<unsigned>(fields.day_of_month),
                                                    fields.prefer_business_day);
}

// 0 = Monday .. 6 = Sunday.
unsigned weekday_index(util::Date date) { return (weekday{sys_days{date}}.c_encoding() + 6) % 7; }

// A missing weekday counts as Monday. Other values are wrapped into 0-6, negative ones included
// (-1 gives 6, 8 gives 1), because the callers subtract the result in unsigned arithmetic.
unsigned stored_weekday(const std::optional<std::int32_t>& day_of_week) {
    const std::int64_t value = day_of_week.value_or(0);
    return static_cast<unsigned>(((value % 7) + 7) % 7);
}

Result<util::Date> checked(sys_days day) {
    constexpr sys_days first{year{1} / January / 1};
    constexpr sys_days last{year{last_supported_year} / December / 31};
    if (day < first || day > last) return fail(std::string(out_of_range_text));
    return util::Date{day};
}

// The month an occurrence belongs to: the previous one when the date is that
// month's occurrence moved forward to a business day.
YearMonth own_month(util::Date date, const RecurrenceFields& fields) {
    YearMonth own = year_month_of(date);
    if (own.year > 1 || own.month > 1) {
        // With day 30, Saturday 30 May 2026 moves to Monday 1 June; May's occurrence equals that
        // date, so the own month is May and the next monthly step lands in June. Stepping from
        // June would skip June's invoice. MUST cannot fail here, since January of year 1 is
        // excluded above.
        const YearMonth previous = MUST(add_months(own, -1));
        if (occurrence_in(previous, fields) == date) own = previous;
    }
    return own;
}

// The occurrence back on the schedule's own weekday, before a holiday moved it a few days on.
Result<util::Date> own_weekday(util::Date date, const RecurrenceFields& fields) {
    // Adding 7 before subtracting keeps the unsigned value from wrapping. For a Monday schedule
    // moved to Tuesday 7 April 2026 this is (1 + 7 - 0) % 7 = 1 day back, to 6 April. It holds
    // only while a move is shorter than a week.
    const unsigned back = (weekday_index(date) + 7 - stored_weekday(fields.day_of_week)) % 7;
    return checked(sys_days{date} - days{back});
}

Result<util::Date> monday_of(util::Date date) { return checked(sys_days{date} - days{weekday_index(date)}); }

util::Date first_day(YearMonth at) { return util::Date{year{at.year} / month{at.month} / day{1}}; }

} // namespace

Result<void> check_plan_lines(const std::vector<db::models::TemplateLineItem>& lines) {
    TRY(invoices::validate_line_count(lines.size()));
    TRY(payment_adjustments::validate_line_deposits(lines));
    return invoices::check_kept_line_amounts(db::models::template_lines_to_line_payloads(lines), "line_items");
}

namespace {
// Both the check and the list of allowed types in its message ask this function, so the two cannot
// disagree.
bool template_accepts(InvoiceType type) {
    return type == InvoiceType::Vat || type == InvoiceType::Advance || type == InvoiceType::Margin;
}
} // namespace

std::vector<std::string> template_kind_names(const std::vector<InvoiceType>& types) {
    std::vector<std::string> out;
    for (auto type : types)
        if (template_accepts(type)) out.emplace_back(db::to_text(type));
    return out;
}

Result<void> check_template_invoice_type(InvoiceType type) {
    if (template_accepts(type)) return {};
    std::vector<InvoiceType> all;
    // Rebuilding types from their index relies on the enumerators counting up from 0 in the order
    // of the text table.
    for (std::size_t i = 0; i < db::enum_desc<InvoiceType>().texts.size(); ++i)
        all.push_back(static_cast<InvoiceType>(i));
    return fail_field("invoice_type", fmt::format("Szablon nie obsługuje typu faktury {}. Dozwolone typy: {}.",
                                                  db::to_text(type), fmt::join(template_kind_names(all), ", ")));
}

Result<void> check_recurring_invoice_type(InvoiceType type) {
    constexpr std::string_view linked =
        "Faktura cykliczna nie obsługuje typu {}: {}, a harmonogram nie przechowuje powiązań z konkretnymi "
        "dokumentami.";
    constexpr std::string_view ksef_only = "Faktury typu {} nie da się wystawić w aplikacji (ten typ przychodzi "
                                           "wyłącznie z KSeF), więc nie może być podstawą faktury cyklicznej.";
    constexpr std::string_view needs_corrected = "korekta musi wskazać fakturę korygowaną";
    auto refuse = [](std::string text) -> Result<void> { return fail_field("invoice_type", std::move(text)); };
    auto refuse_linked = [&](std::string_view label, std::string_view reason) {
        return refuse(fmt::format(fmt::runtime(linked), quoted_type(label, type), reason));
    };
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a type is added; until it gets a case, such a type is refused below under its stored
    // text.
    switch (type) {
    case InvoiceType::Vat:
    case InvoiceType::Advance:
    case InvoiceType::Margin: return {};
    case InvoiceType::VatCorrecting: return refuse_linked("Korekta VAT", needs_corrected);
    case InvoiceType::AdvanceCorrecting: return refuse_linked("Korekta zaliczkowej", needs_corrected);
    case InvoiceType::Settlement:
        return refuse_linked("Rozliczeniowa (końcowa)",
                             "faktura rozliczeniowa musi wskazać rozliczane faktury zaliczkowe");
    case InvoiceType::SettlementCorrecting: return refuse_linked("Korekta rozliczeniowej", needs_corrected);
    case InvoiceType::Rr: return refuse(fmt::format(fmt::runtime(ksef_only), quoted_type("VAT RR", type)));
    case InvoiceType::Simplified: return refuse(fmt::format(fmt::runtime(ksef_only), quoted_type("Uproszczona", type)));
    }
    return refuse(fmt::format(fmt::runtime(ksef_only), quoted_type(db::to_text(type), type)));
}

Result<void> reject_template_invoice_type_text(InvoiceType type) {
    auto checked = check_recurring_invoice_type(type);
    if (checked) return {};
    log::warn(recurring_log_target, "Zapis harmonogramu odrzucony: typ faktury {} poza harmonogramem",
              db::to_text(type));
    // The refusal is extended rather than rebuilt, so it keeps its invoice_type field for the
    // caller.
    Error refused = std::move(checked.error());
    refused.cause += " Utwórz harmonogram na podstawie faktury VAT, zaliczkowej albo z procedurą marży.";
    return fail(std::move(refused));
}

Result<std::int32_t> day_of_week_from_iso(std::int64_t iso_day) {
    if (iso_day < 1 || iso_day > 7)
        return fail(fmt::format("Dzień tygodnia musi być w zakresie 1-7 (1 = poniedziałek), podano: {}", iso_day));
    return static_cast<std::int32_t>(iso_day - 1);
}

Result<void> check_day_of_month(std::int32_t day_of_month) {
    if (day_of_month >= 1 && day_of_month <= 31) return {};
    return fail_field("day_of_month", fmt::format("Dzień miesiąca musi być w zakresie 1-31, podano: {}", day_of_month));
}

Result<void> check_interval_value(std::int32_t interval_value) {
    if (interval_value >= 1) return {};
    return fail_field("interval_value", fmt::format("Wartość interwału musi być >= 1, podano: {}", interval_value));
}

Result<void> check_end_date_format(const std::optional<std::string>& end_date) {
    if (!end_date || util::parse_date(*end_date)) return {};
    return fail_field("end_date",
                      fmt::format("Nieprawidłowy format daty końcowej: '{}'. Oczekiwany: YYYY-MM-DD", *end_date));
}

Result<void> check_end_condition(const RecurrenceFields& fields) {
    // Presence counts, not value: a maximum of 0 next to an end date is refused too.
    if (fields.end_date && fields.max_occurrences)
        return fail(ErrorKind::Invalid, "Data końcowa i maksymalna liczba cykli nie mogą być ustawione jednocześnie");
    return {};
}

Result<void> check_day_of_week(const std::optional<std::int32_t>& day_of_week) {
    if (!day_of_week || (*day_of_week >= 0 && *day_of_week <= 6)) return {};
    return fail_field(
        "day_of_week",
        fmt::format("Dzień tygodnia musi być w zakresie 0-6 (0 = poniedziałek), podano: {}", *day_of_week));
}

std::optional<std::string> limit_by_end_date(util::Date date, const std::optional<std::string>& end_date) {
    if (end_date) {
        if (auto end = util::parse_date(*end_date)) {
            // The end date itself is still allowed: with an end of 2026-06-30, an occurrence on 30
            // June stays and one on 1 July gives none.
            if (sys_days{date} > sys_days{*end}) return std::nullopt;
        } else {
            log::warn(recurring_log_target,
                      "Nie udało się sparsować daty końcowej '{}': {} — ignoruję warunek zakończenia", *end_date,
                      "oczekiwany format YYYY-MM-DD");
        }
    }
    return util::format_date(date);
}

Result<std::optional<std::string>> first_occurrence_date(const RecurrenceFields& fields, util::Date today) {
    if (fields.max_occurrences && *fields.max_occurrences == 0) return std::optional<std::string>{};
    util::Date answer;
    if (fields.interval_type == RecurrenceIntervalType::Weekly) {
        // Days forward to the schedule's weekday, 0 when today is that day. From a Thursday (3) to
        // a Tuesday (1) it is (1 + 7 - 3) % 7 = 5.
        const unsigned shift = (stored_weekday(fields.day_of_week) + 7 - weekday_index(today)) % 7;
        answer = TRY(checked(sys_days{today} + days{shift}));
    } else {
        answer = occurrence_in(year_month_of(today), fields);
        // Once this month's date has passed, a whole step is taken from today's month: a quarterly
        // schedule for day 10, asked on 20 May, answers in August.
        if (sys_days{answer} < sys_days{today})
            answer = occurrence_in(TRY(add_months(year_month_of(today), month_step(fields))), fields);
    }
    return limit_by_end_date(answer, fields.end_date);
}

Result<std::optional<std::string>> next_occurrence_date(std::string_view current, const RecurrenceFields& fields,
                                                        std::int64_t count) {
    // Checked before the date is read, so a schedule at its maximum ends quietly even if its
    // stored date is unreadable. With a maximum of 12, a count of 11 still gets a date and 12 does
    // not.
    if (fields.max_occurrences && count >= *fields.max_occurrences) return std::optional<std::string>{};
    const auto date = util::parse_date(current);
    if (!date) {
        log::error(recurring_log_target,
                   "Nie udało się sparsować next_occurrence_date '{}': {} — faktura cykliczna zostanie oznaczona "
                   "jako zakończona",
                   current, "oczekiwany format YYYY-MM-DD");
        return std::optional<std::string>{};
    }
    util::Date answer;
    if (fields.interval_type == RecurrenceIntervalType::Weekly) {
        // Back to the schedule's own weekday, then one week forward.
        answer = TRY(checked(sys_days{TRY(own_weekday(*date, fields))} + days{7}));
        // The move comes after the week is added; own_weekday undoes it at the next call, so the
        // weekday never drifts.
        if (fields.prefer_business_day) answer = polish_holidays::roll_to_business_day(answer);
    } else {
        answer = occurrence_in(TRY(add_months(own_month(*date, fields), month_step(fields))), fields);
    }
    return limit_by_end_date(answer, fields.end_date);
}

Result<util::Date> next_period_start(util::Date date, const RecurrenceFields& fields) {
    if (fields.interval_type == RecurrenceIntervalType::Weekly)
        return checked(sys_days{TRY(monday_of(date))} + days{7});
    // The date's calendar month is taken as it is, without own_month: quarterly from 15 November
    // 2025 gives 1 February 2026.
    return first_day(TRY(add_months(year_month_of(date), month_step(fields))));
}

Result<OccurrencePeriod> occurrence_period(util::Date occurrence, const RecurrenceFields& fields) {
    if (fields.interval_type == RecurrenceIntervalType::Weekly) {
        // The move is undone before the week is chosen. A Saturday occurrence moved to Monday
        // would otherwise bill the week after its own.
        const auto first = TRY(monday_of(TRY(own_weekday(occurrence, fields))));
        return OccurrencePeriod{first, TRY(checked(sys_days{first} + days{6}))};
    }
    const YearMonth own = own_month(occurrence, fields);
    // The last day is found as the day before the next month, so month lengths are not needed; an
    // own month of December 9999 therefore fails. A quarterly occurrence of March goes back 1 - 3
    // = -2 months and bills 1 January to 31 March.
    const YearMonth after = TRY(add_months(own, 1));
    return OccurrencePeriod{first_day(TRY(add_months(own, 1 - month_step(fields)))),
                            TRY(checked(sys_days{first_day(after)} - days{1}))};
}

Result<std::string> due_date_after(util::Date occurrence, std::int32_t payment_days) {
    return util::format_date(TRY(checked(sys_days{occurrence} + days{payment_days})));
}

} // namespace app_lib::recurring
