// The schedule rules on fixed days: types, field checks, weekdays and both
// date rules, with the holidays of the Polish calendar.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "recurring/recurring_rules.hpp"
#include "support/refusal.hpp"

using namespace app_lib;
using namespace app_lib::recurring;
using db::InvoiceType;
using db::RecurrenceIntervalType;
using Kind = db::RecurrenceIntervalType;
using test_support::refusal;

namespace {

// The text has to be a readable date, since the parsed result is dereferenced without a check.
util::Date day(std::string_view text) { return *util::parse_date(text); }

// Sets just the four fields that the monthly, quarterly, yearly and custom cases vary. End date,
// maximum and weekday keep their defaults until a case adds them.
RecurrenceFields fields(Kind kind, std::int32_t day_of_month, bool prefer, std::int32_t interval = 1) {
    RecurrenceFields f;
    f.interval_type = kind;
    f.day_of_month = day_of_month;
    f.prefer_business_day = prefer;
    f.interval_value = interval;
    return f;
}

// Weekday 0 is Monday, and an empty value is allowed so that the fallback can be tested. The day
// of month is only a filler here: the expected weekly dates follow the weekday.
RecurrenceFields weekly(std::optional<std::int32_t> day_of_week, bool prefer = true) {
    auto f = fields(Kind::Weekly, 1, prefer);
    f.day_of_week = day_of_week;
    return f;
}

// Folds the three possible outcomes into one comparable string: a refusal as "error: " with its
// text, a date as itself, and a schedule that has ended as "none". The tables below can then hold
// their expectations as plain literals.
std::string show(const Result<std::optional<std::string>>& r) {
    if (!r) return "error: " + r.error().text();
    return r->value_or("none");
}

// The count includes the current occurrence: with a maximum of 3, a count of 3 ends the schedule
// while a count of 2 still yields a date.
struct NextCase {
    const char* name;
    const char* current;
    RecurrenceFields fields;
    std::int64_t count;
    const char* expected;
};

// Each step starts from the stored date, which may have been moved off its nominal day by a
// weekend or a holiday. The rule has to work out which period that date belongs to before it adds
// the interval; otherwise a date pushed into the next month would make that month go unbilled.
TEST(RecurringRules, NextOccurrenceSteps) {
    auto with_end = [](RecurrenceFields f, const char* end) {
        f.end_date = end;
        return f;
    };
    auto with_max = [](RecurrenceFields f, std::int64_t max) {
        f.max_occurrences = max;
        return f;
    };
    // For the quarterly pair, 2024-01-02 stands for 31 December, so three months on is 31 March.
    // That is Easter Sunday and the Monday after it is a holiday too, which gives 2 April. From
    // there the nominal day is 30 June, a Sunday, hence 1 July. In the weekly rows 2025-11-12 is a
    // Wednesday standing in for Tuesday the 11th, and the next step returns to Tuesday the 18th. A
    // weekday of 8 gives the same result because 8 modulo 7 is 1.
    const NextCase cases[] = {
        {"day 31 clamps to February", "2025-01-31", fields(Kind::Monthly, 31, false), 1, "2025-02-28"},
        {"day 31 comes back in March", "2025-02-28", fields(Kind::Monthly, 31, false), 2, "2025-03-31"},
        // 2025-05-31 is a Saturday: May's occurrence is 06-02 and June keeps its own.
        {"moved into June, June still invoiced", "2025-06-02", fields(Kind::Monthly, 31, true), 1, "2025-06-30"},
        {"after June comes July", "2025-06-30", fields(Kind::Monthly, 31, true), 2, "2025-07-31"},
        {"1 January is a holiday", "2025-12-01", fields(Kind::Monthly, 1, true), 1, "2026-01-02"},
        {"January moved, February on the 1st", "2026-01-02", fields(Kind::Monthly, 1, true), 2, "2026-02-02"},
        {"29 February in a leap year", "2024-01-29", fields(Kind::Monthly, 29, false), 1, "2024-02-29"},
        {"after 29 February", "2024-02-29", fields(Kind::Monthly, 29, false), 2, "2024-03-29"},
        {"yearly from 29 February", "2024-02-29", fields(Kind::Yearly, 29, false), 1, "2025-02-28"},
        // 2023-12-31 is a Sunday and 1 January a holiday; 2024-03-31 is Easter.
        {"quarter moved over the new year", "2024-01-02", fields(Kind::Quarterly, 31, true), 1, "2024-04-02"},
        {"quarter moved over Easter", "2024-04-02", fields(Kind::Quarterly, 31, true), 2, "2024-07-01"},
        {"custom five months, Sunday moved", "2025-10-01", fields(Kind::Custom, 1, true, 5), 1, "2026-03-02"},
        {"custom five months, kept", "2025-10-01", fields(Kind::Custom, 1, false, 5), 1, "2026-03-01"},
        {"custom ignores value of monthly", "2025-10-01", fields(Kind::Monthly, 1, false, 5), 1, "2025-11-01"},
        // Tuesdays: 2025-11-11 is a holiday.
        {"weekly over a holiday", "2025-11-04", weekly(1), 1, "2025-11-12"},
        {"weekly back on its weekday", "2025-11-12", weekly(1), 2, "2025-11-18"},
        {"weekly without preference", "2025-11-04", weekly(1, false), 1, "2025-11-11"},
        {"weekly weekday read modulo 7", "2025-11-12", weekly(8), 2, "2025-11-18"},
        {"equal to end date stays", "2025-05-31", with_end(fields(Kind::Monthly, 31, false), "2025-06-30"), 1,
         "2025-06-30"},
        {"after end date ends", "2025-06-30", with_end(fields(Kind::Monthly, 31, false), "2025-06-30"), 2, "none"},
        {"unreadable end date ignored", "2025-06-30", with_end(fields(Kind::Monthly, 31, false), "2025-13-01"), 2,
         "2025-07-31"},
        {"maximum reached", "2025-01-10", with_max(fields(Kind::Monthly, 10, false), 3), 3, "none"},
        {"below maximum", "2025-01-10", with_max(fields(Kind::Monthly, 10, false), 3), 2, "2025-02-10"},
        {"unreadable current ends", "31.01.2025", fields(Kind::Monthly, 31, false), 1, "none"},
        {"beyond the calendar", "2025-01-01", fields(Kind::Custom, 1, false, 2147483647), 1,
         "error: Data terminu wykracza poza obsługiwany zakres kalendarza"},
    };
    // The last two rows show the difference between ending and failing: an unreadable current date
    // ends the schedule as "none", while an interval that runs past the calendar is reported as an
    // error.
    for (const auto& c : cases)
        EXPECT_EQ(show(next_occurrence_date(c.current, c.fields, c.count)), c.expected) << c.name;
}

// Unlike a step, the first date has no previous occurrence and no count to start from, only the
// fields and today.
struct FirstCase {
    const char* name;
    const char* today;
    RecurrenceFields fields;
    const char* expected;
};

TEST(RecurringRules, FirstOccurrenceFromToday) {
    // Takes both limits at once so that a case can set either one and leave the other empty.
    auto with = [](RecurrenceFields f, std::optional<std::int64_t> max, std::optional<std::string> end) {
        f.max_occurrences = max;
        f.end_date = std::move(end);
        return f;
    };
    // Today itself qualifies as a first date. Stored weekdays outside 0-6 wrap round: 9 becomes 2,
    // Wednesday, and -1 becomes 6, Sunday. A weekly first date stays on its Sunday even with the
    // business-day preference on, while a monthly one moves from Saturday the 15th to Monday the
    // 17th. The quarterly case has missed 15 March, so it goes three months on to 15 June, a
    // Sunday, and lands on the 16th.
    const FirstCase cases[] = {
        // 2025-03-19 is a Wednesday.
        {"weekly Monday", "2025-03-19", weekly(0), "2025-03-24"},
        {"weekly today", "2025-03-19", weekly(2), "2025-03-19"},
        {"weekly absent is Monday", "2025-03-19", weekly(std::nullopt), "2025-03-24"},
        {"weekly stored 9 is Wednesday", "2025-03-19", weekly(9), "2025-03-19"},
        {"weekly stored -1 is Sunday", "2025-03-19", weekly(-1), "2025-03-23"},
        {"weekly not moved to a business day", "2025-03-19", weekly(6), "2025-03-23"},
        {"day passed: next month", "2025-03-15", fields(Kind::Monthly, 10, true), "2025-04-10"},
        {"day ahead: this month", "2025-03-15", fields(Kind::Monthly, 20, true), "2025-03-20"},
        {"today, Saturday moved", "2025-03-15", fields(Kind::Monthly, 15, true), "2025-03-17"},
        {"today, Saturday kept", "2025-03-15", fields(Kind::Monthly, 15, false), "2025-03-15"},
        {"quarter on a Sunday", "2025-03-20", fields(Kind::Quarterly, 15, true), "2025-06-16"},
        {"1 January 2026 moved", "2025-12-15", fields(Kind::Monthly, 1, true), "2026-01-02"},
        {"maximum 0", "2025-03-15", with(fields(Kind::Monthly, 20, true), 0, std::nullopt), "none"},
        {"maximum 1", "2025-03-15", with(fields(Kind::Monthly, 20, true), 1, std::nullopt), "2025-03-20"},
        {"end before first", "2025-03-15", with(fields(Kind::Monthly, 20, true), std::nullopt, "2025-03-19"), "none"},
    };
    // The limits apply to the first date as well: a maximum of 0 gives no date at all, and an end
    // date of 19 March rules out a first date of the 20th.
    for (const auto& c : cases) EXPECT_EQ(show(first_occurrence_date(c.fields, day(c.today))), c.expected) << c.name;
}

// An empty refusal means that the value was accepted, so each range is tested on both sides of its
// bounds.
TEST(RecurringRules, FieldChecks) {
    EXPECT_EQ(refusal(check_day_of_month(0)), "Dzień miesiąca musi być w zakresie 1-31, podano: 0");
    EXPECT_EQ(refusal(check_day_of_month(32)), "Dzień miesiąca musi być w zakresie 1-31, podano: 32");
    EXPECT_EQ(refusal(check_day_of_month(31)), std::nullopt);
    EXPECT_EQ(refusal(check_day_of_month(1)), std::nullopt);
    EXPECT_EQ(refusal(check_interval_value(0)), "Wartość interwału musi być >= 1, podano: 0");
    EXPECT_EQ(refusal(check_interval_value(1)), std::nullopt);
    // The text has the right shape but names a day that does not exist, so the check has to
    // validate the calendar date and not only the pattern.
    EXPECT_EQ(refusal(check_end_date_format(std::string("2025-02-30"))),
              "Nieprawidłowy format daty końcowej: '2025-02-30'. Oczekiwany: YYYY-MM-DD");
    EXPECT_EQ(refusal(check_end_date_format(std::string("2025-02-28"))), std::nullopt);
    // Either limit alone is fine; only the pair is refused. Clearing the maximum while keeping the
    // end date shows that the combination was the cause.
    RecurrenceFields both;
    both.end_date = "2025-12-31";
    both.max_occurrences = 3;
    EXPECT_EQ(refusal(check_end_condition(both)),
              "Data końcowa i maksymalna liczba cykli nie mogą być ustawione jednocześnie");
    both.max_occurrences.reset();
    EXPECT_EQ(refusal(check_end_condition(both)), std::nullopt);
    // This check on input is stricter than the date rules, which read an out-of-range weekday
    // modulo 7.
    for (int bad : {-1, 7})
        EXPECT_EQ(refusal(check_day_of_week(bad)),
                  fmt::format("Dzień tygodnia musi być w zakresie 0-6 (0 = poniedziałek), podano: {}", bad));
    for (int good : {0, 6}) EXPECT_EQ(refusal(check_day_of_week(good)), std::nullopt);
    // A missing weekday passes, and the date rule then reads it as Monday.
    EXPECT_EQ(refusal(check_day_of_week(std::nullopt)), std::nullopt);
}

// The conversion subtracts one, so Monday goes from 1 to 0 and Sunday from 7 to 6.
TEST(RecurringRules, IsoWeekdaysConvertToMondayZero) {
    EXPECT_EQ(*day_of_week_from_iso(1), 0);
    EXPECT_EQ(*day_of_week_from_iso(7), 6);
    for (std::int64_t bad : {0, 8, -1}) {
        auto refused = day_of_week_from_iso(bad);
        // Has to stop the test on an unexpected success, because the next line reads the error,
        // which exists only in a refusal.
        ASSERT_FALSE(refused);
        // The message quotes the number the caller gave in the 1-7 scale, not the converted one.
        EXPECT_EQ(refused.error().text(),
                  fmt::format("Dzień tygodnia musi być w zakresie 1-7 (1 = poniedziałek), podano: {}", bad));
    }
}

// A type is refused for one of two reasons: it must refer to particular documents, which a
// schedule does not store, or it only arrives from KSeF and cannot be issued here. The wording
// differs so that the user learns which one applies.
TEST(RecurringRules, InvoiceTypesASchedulePermits) {
    for (auto allowed : {InvoiceType::Vat, InvoiceType::Advance, InvoiceType::Margin})
        EXPECT_EQ(refusal(check_recurring_invoice_type(allowed)), std::nullopt);
    EXPECT_EQ(refusal(check_recurring_invoice_type(InvoiceType::VatCorrecting)),
              "Faktura cykliczna nie obsługuje typu \"Korekta VAT\" (VAT_CORRECTING): korekta musi wskazać fakturę "
              "korygowaną, a harmonogram nie przechowuje powiązań z konkretnymi dokumentami.");
    EXPECT_EQ(refusal(check_recurring_invoice_type(InvoiceType::Settlement)),
              "Faktura cykliczna nie obsługuje typu \"Rozliczeniowa (końcowa)\" (SETTLEMENT): faktura rozliczeniowa "
              "musi wskazać rozliczane faktury zaliczkowe, a harmonogram nie przechowuje powiązań z konkretnymi "
              "dokumentami.");
    EXPECT_EQ(refusal(check_recurring_invoice_type(InvoiceType::Rr)),
              "Faktury typu \"VAT RR\" (RR) nie da się wystawić w aplikacji (ten typ przychodzi wyłącznie z KSeF), "
              "więc nie może być podstawą faktury cyklicznej.");
    // Only the fact of a refusal matters for these types; streaming the type's text tells which
    // one failed.
    for (auto refused : {InvoiceType::AdvanceCorrecting, InvoiceType::SettlementCorrecting, InvoiceType::Simplified})
        EXPECT_TRUE(refusal(check_recurring_invoice_type(refused)).has_value()) << db::to_text(refused);
    // This longer form adds advice on which invoice to start from, which the plain check leaves
    // out.
    EXPECT_EQ(refusal(reject_template_invoice_type_text(InvoiceType::Simplified)),
              "Faktury typu \"Uproszczona\" (SIMPLIFIED) nie da się wystawić w aplikacji (ten typ przychodzi "
              "wyłącznie z KSeF), więc nie może być podstawą faktury cyklicznej. Utwórz harmonogram na podstawie "
              "faktury VAT, zaliczkowej albo z procedurą marży.");
}

// Days are added on the calendar: 25 January plus 14 crosses the month end to 8 February, and 20
// February 2024 plus 9 reaches the leap day. A term too long for the calendar yields no date
// instead of a wrapped one.
TEST(RecurringRules, DueDateAfterOccurrence) {
    EXPECT_EQ(*due_date_after(day("2025-01-25"), 14), "2025-02-08");
    EXPECT_EQ(*due_date_after(day("2024-02-20"), 9), "2024-02-29");
    EXPECT_FALSE(due_date_after(day("2025-01-25"), 2147483647));
}

} // namespace
