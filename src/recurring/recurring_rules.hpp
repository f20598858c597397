// The rules every operation on recurring schedules shares: which invoice
// types a schedule may produce, the field checks of a save, the weekday
// numbering, the two date rules (the first occurrence on or after today,
// and the occurrence after a generated one) and the periods the dates bill.
//
// Everything here is a pure function of its arguments (today is passed in);
// nothing reads or writes the database. Weekdays count 0 = Monday to
// 6 = Sunday everywhere in storage and commands; tools that speak ISO
// weekdays (1 = Monday .. 7 = Sunday) convert with `day_of_week_from_iso`.
//
// A schedule's occurrences belong to its own calendar: the next date is
// stepped from the month (or weekday) the schedule names, never from a date
// that a business-day move pushed into the following month or weekday, so a
// moved occurrence never costs the schedule a period.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/enums.hpp"
#include "db/models/templates.hpp"
#include "db/value_checks.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace app_lib::recurring {

inline constexpr std::string_view recurring_log_target = "app_lib::commands::recurring";

// The texts a schedule and a template keep for the invoices made from them
// (`db::check_plan_texts`), each under its own name; every door that stores
// one (its save, the backup restore) holds it to these.
template <class Plan> Result<void> check_schedule_texts(const Plan& plan) {
    return db::check_plan_texts(plan, "Nazwa harmonogramu", "Nazwa harmonogramu nie może być pusta");
}
template <class Plan> Result<void> check_template_plan_texts(const Plan& plan) {
    return db::check_plan_texts(plan, "Nazwa szablonu", "Nazwa szablonu nie może być pusta");
}

// The lines a schedule or a template keeps for the invoices made from it, by
// the rules of an invoice's lines: their count, each line's deposit, and the
// quantities, prices and amounts the invoice computes from them, within the
// quantity and money bounds. Every door that stores one (its save, the
// backup restore) holds it to these; the refusal names the field as
// "line_items.{position}.{field}".
Result<void> check_plan_lines(const std::vector<db::models::TemplateLineItem>& lines);

// The names of the given types that a template accepts (VAT, ADVANCE, MARGIN), in order.
std::vector<std::string> template_kind_names(const std::vector<db::InvoiceType>& types);
// Passes when a template may produce the type, else the refusal of `invoice_type`.
Result<void> check_template_invoice_type(db::InvoiceType type);

// Passes when a schedule may produce the type, else the refusal of `invoice_type`.
Result<void> check_recurring_invoice_type(db::InvoiceType type);

// The save-time refusal of a type, with the advice of the save paths (logged at WARN).
Result<void> reject_template_invoice_type_text(db::InvoiceType type);

// 1 = Monday .. 7 = Sunday to 0 = Monday .. 6 = Sunday; anything else is refused.
Result<std::int32_t> day_of_week_from_iso(std::int64_t iso_day);

// The recurrence fields a save checks.
struct RecurrenceFields {
    db::RecurrenceIntervalType interval_type = db::RecurrenceIntervalType::Monthly;
    std::int32_t interval_value = 1;
    std::int32_t day_of_month = 1;
    std::optional<std::int32_t> day_of_week;
    bool prefer_business_day = true;
    std::optional<std::string> end_date;
    std::optional<std::int64_t> max_occurrences;
};

// The field rules, one by one, each refusing its field (the end condition,
// about two fields, refuses none of them).
Result<void> check_day_of_month(std::int32_t day_of_month);
Result<void> check_interval_value(std::int32_t interval_value);
Result<void> check_end_date_format(const std::optional<std::string>& end_date);
Result<void> check_end_condition(const RecurrenceFields& fields);
Result<void> check_day_of_week(const std::optional<std::int32_t>& day_of_week);

// The date itself as text, none when it lies after a readable end date; an
// unreadable end date is ignored with a WARN.
std::optional<std::string> limit_by_end_date(util::Date date, const std::optional<std::string>& end_date);

// The first occurrence on or after `today`; none when the schedule makes no invoice.
// Fails only when the date leaves the supported calendar range.
Result<std::optional<std::string>> first_occurrence_date(const RecurrenceFields& fields, util::Date today);

// The occurrence after `current`; `count` includes the invoice being generated
// now. None when the schedule ends (maximum reached, end date passed, or an
// unreadable `current`, logged at ERROR).
Result<std::optional<std::string>> next_occurrence_date(std::string_view current, const RecurrenceFields& fields,
                                                        std::int64_t count);

// The first day of the schedule's period after the one `date` falls in: the
// first of the month one step on, or the Monday of the next week. A
// schedule made from an invoice starts there, so it never bills the
// invoice's own period again.
Result<util::Date> next_period_start(util::Date date, const RecurrenceFields& fields);

// The days an occurrence bills: its own week, or the months of one step
// that end with its own month.
struct OccurrencePeriod {
    util::Date first;
    util::Date last;
    friend bool operator==(const OccurrencePeriod&, const OccurrencePeriod&) = default;
};
Result<OccurrencePeriod> occurrence_period(util::Date occurrence, const RecurrenceFields& fields);

// The occurrence date plus `payment_days`, as text; fails outside the calendar range.
Result<std::string> due_date_after(util::Date occurrence, std::int32_t payment_days);

} // namespace app_lib::recurring
