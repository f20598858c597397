// The recurring pass as `process-recurring` runs it for the company, and
// schedules made from an invoice with the tools' weekday numbering; the
// day is pinned to Friday 2026-12-18.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "invoices/create.hpp"
#include "recurring/recurring.hpp"
#include "support/console_fixture.hpp"
#include "util/time.hpp"

using namespace app_lib;
using namespace app_lib::recurring;

namespace {

using console_test::NoRates;

class ConsoleRecurring : public console_test::ConsoleDb {
  protected:
    // The base fixture, the clock and its pin are all built before this body runs, so setting the
    // clock here moves the time that is already pinned.
    ConsoleRecurring() {
        using namespace std::chrono;
        clock.set(sys_days{year{2026} / December / day{18}} + hours{12});
        sql("INSERT INTO contractors (id, name, nip, company_id) VALUES (5, 'Klient', '5555555555', 1)");
    }

    // Inserts an active draft-mode schedule straight into the table and returns its id. The
    // interval text serves as both name and type, and the doubled braces are fmt escapes for the
    // braces of the JSON. MAX(id) finds the row just added because nothing else inserts in
    // between.
    std::int64_t schedule(std::string_view interval, std::string_view next, int day_of_month) {
        sql(fmt::format("INSERT INTO recurring_invoices (company_id, name, interval_type, interval_value, "
                        "day_of_month, prefer_business_day, next_occurrence_date, status, mode, contractor_id, "
                        "currency_code, payment_method, invoice_type, line_items_json) VALUES (1, '{0}', '{0}', 1, "
                        "{1}, 0, '{2}', 'active', 'draft', 5, 'PLN', 'transfer', 'VAT', "
                        "'[{{\"name\":\"Abonament\",\"quantity\":1,\"unit_net_price\":100,\"vat_rate\":\"23\"}}]')",
                        interval, day_of_month, next));
        return scalar<std::int64_t>("SELECT MAX(id) FROM recurring_invoices");
    }
    std::string next_of(std::int64_t id) const {
        return scalar<std::string>(
            fmt::format("SELECT next_occurrence_date FROM recurring_invoices WHERE id = {}", id));
    }

    // Must stay declared before the pin: members are destroyed in reverse order, so the pin is
    // gone before the clock it was given.
    util::FixedClock clock{util::SysTime{}};
    util::ScopedClock pinned{clock};
    NoRates rates;
};

TEST_F(ConsoleRecurring, MonthlyOnTheThirtyFirstAndWeeklySchedules) {
    const auto monthly = schedule("monthly", "2026-01-31", 31);
    const auto weekly = schedule("weekly", "2026-12-14", 1);
    // One pass makes one invoice per due schedule and moves each by one step, although the January
    // date lies months back. The weekly one goes from Monday the 14th to the 21st.
    auto results = MUST(due_recurring_invoices(pool, rates, 1));
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) EXPECT_FALSE(result.error) << *result.error;
    EXPECT_EQ(next_of(monthly), "2026-02-28");
    EXPECT_EQ(next_of(weekly), "2026-12-21");
    EXPECT_EQ(texts("SELECT issue_date || '|' || invoice_number || '|' || ksef_status FROM invoices ORDER BY id"),
              (std::vector<std::string>{"2026-01-31|FV/2026/12/001|draft", "2026-12-14|FV/2026/12/002|draft"}));
    // The next pass takes the monthly schedule on through the short month.
    MUST(due_recurring_invoices(pool, rates, 1));
    // Day 31 is read from the schedule again, not from the clamped 28 February, so March gets its
    // 31st.
    EXPECT_EQ(next_of(monthly), "2026-03-31");
}

TEST_F(ConsoleRecurring, WeeklyScheduleFromInvoiceStartsOnTheToolsWeekday) {
    db::models::CreateInvoicePayload payload;
    payload.issue_date = "2026-12-01";
    payload.contractor_id = 5;
    db::models::CreateInvoiceLinePayload line;
    line.name = "Usługa";
    line.quantity = 1;
    line.unit_net_price = 100;
    line.vat_rate = "23";
    payload.line_items.push_back(line);
    const auto invoice =
        MUST(invoices::create_invoice_core(payload, std::monostate{}, pool, rates, 1)).invoice.invoice.id;
    // The tools number 1 = Monday .. 7 = Sunday.
    for (const auto& [iso_day, first] : {std::pair{1, "2026-12-21"}, std::pair{7, "2026-12-20"}}) {
        SCOPED_TRACE(iso_day);
        db::models::CreateRecurringFromInvoiceParams params;
        params.name = "Tygodniowo";
        params.interval_type = db::RecurrenceIntervalType::Weekly;
        params.day_of_week = MUST(day_of_week_from_iso(iso_day));
        const auto made = MUST(create_recurring_from_invoice_core(pool, 1, invoice, params));
        EXPECT_EQ(made.next_occurrence_date, first);
    }
}

} // namespace
