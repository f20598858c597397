/*
 * Exercises the get_dashboard_stats and get_monthly_amount_summary commands against a database
 * filled by each test. Tests insert invoices through add(), optionally set the month rule or the
 * Podmiot3 filter, then call a command and compare its JSON, often as the full dumped text. The
 * month rule and the filter live in the database, so they must be set before the call they are
 * meant to affect. A command that fails yields its error message as a JSON string, which is why
 * some results are compared with plain text.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/invoices/stats.hpp"
#include "core_fixture.hpp"
#include "db/app_preferences.hpp"

namespace invoices_test {
namespace {

using namespace app_lib;
using nlohmann::json;
using nlohmann::ordered_json;

// The defaults describe an issued, accepted 123.00 PLN invoice of March 2024, which counts in both
// reports, so a test names just the fields that matter to it. Designated initializers must follow
// declaration order, so reordering these fields breaks the brace lists in the tests below.
struct Entry {
    std::string direction = "issued";
    std::string status = "accepted";
    std::string issue_date = "2024-03-10";
    std::optional<std::string> sale_date{};
    std::optional<std::string> period_end{};
    std::string currency = "PLN";
    double net = 100;
    double vat = 23;
    double gross = 123;
    std::optional<double> nbp_rate{};
    std::string kind = "invoice";
    std::int64_t company_id = 1;
};

class StatsTest : public InvoiceDb {
  protected:
    // Works in two steps: the Row is inserted first, then an UPDATE on the returned id fills in
    // currency, net, VAT, period end and rate. The id is returned so that subject() can attach a
    // Podmiot3 entry to the same invoice.
    std::int64_t add(const Entry& e) {
        Row row;
        row.number = "FV " + std::to_string(++counter_);
        row.issue_date = e.issue_date;
        row.direction = e.direction;
        row.status = e.status;
        row.kind = e.kind;
        row.company_id = e.company_id;
        row.sale_date = e.sale_date;
        row.gross_total = e.gross;
        const auto id = insert(row);
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(
            "UPDATE invoices SET currency_code = ?, net_total = ?, vat_total = ?, period_end = ?, nbp_rate = ? "
            "WHERE id = ?",
            e.currency, e.net, e.vat, e.period_end, e.nbp_rate, id));
        return id;
    }
    // A Podmiot3 entry naming the internal unit `idwew` in role `rola`.
    void subject(std::int64_t invoice_id, std::string_view idwew, int rola) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("INSERT INTO invoice_additional_subjects (invoice_id, name, tax_id_type, "
                                 "tax_id_value, rola) VALUES (?, 'Oddział', 'IDWEW', ?, ?)",
                                 invoice_id, idwew, rola));
    }
    // The value is passed on as given, which lets a test store a rule the program does not know,
    // such as "delivery".
    void month_rule(std::string_view value) {
        MUST(db::set_preference(pool, db::preference_keys::invoice_month_date, value));
    }
    // Changes company 1 alone, the company that Entry uses by default.
    void podmiot3_filter(std::string_view value) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("UPDATE company_config SET podmiot3_filter = ? WHERE id = 1", value));
    }
    // The result is an object on success and a string on failure. The default arguments match the
    // month of Entry's default issue date.
    ordered_json summary(int year = 2024, unsigned month = 3) {
        return call("get_monthly_amount_summary", {{"year", year}, {"month", month}});
    }

  private:
    // Incremented before use, so the first invoice is "FV 1" and numbers differ within a test.
    // GoogleTest builds a new fixture object for each test, which restarts the count.
    int counter_ = 0;
};

TEST_F(StatsTest, EmptyCompanyGivesZerosAndEmptyLists) {
    // Comparing the dumped text also pins the key order and the number format: counts print as 0,
    // amounts as 0.0.
    EXPECT_EQ(call("get_dashboard_stats").dump(),
              R"({"issued_this_month":0,"received_this_month":0,"drafts":0,"ready_to_send":0})");
    EXPECT_EQ(summary().dump(),
              R"({"issued_gross_pln":0.0,"received_gross_pln":0.0,"issued_missing_rate_count":0,)"
              R"("received_missing_rate_count":0,"issued_by_currency":[],"received_by_currency":[]})");
}

TEST_F(StatsTest, DashboardCountsTheCurrentMonthOnly) {
    // No date is passed to the command, so the expected figures rely on the current month being
    // March 2024 in the fixture. Issued gives 2 (accepted and ready_to_send), received gives 3
    // whatever the status, drafts gives 1, and ready_to_send gives 2 because it counts both
    // directions.
    add({.status = "accepted"});
    add({.status = "draft"});
    add({.status = "ready_to_send"});
    add({.direction = "received", .status = "ready_to_send"});
    add({.direction = "received", .status = "synced"});
    add({.direction = "received", .status = "draft"}); // a received draft is not an issued draft
    add({.status = "draft", .issue_date = "2024-02-29"});
    add({.status = "draft", .kind = "proforma"});
    add_company(2);
    add({.status = "draft", .company_id = 2}); // another company's invoice
    EXPECT_EQ(call("get_dashboard_stats").dump(),
              R"({"issued_this_month":2,"received_this_month":3,"drafts":1,"ready_to_send":2})");
}

// Each figure is the length of the list it stands for: the issued invoices of
// the month without the drafts, the drafts, the received ones, the ones
// waiting for sending; under either month rule.
TEST_F(StatsTest, DashboardFiguresEqualTheListsTheySummarise) {
    for (const char* status : {"accepted", "accepted", "rejected", "ready_to_send", "draft", "draft", "pending"})
        add({.status = status});
    // This draft and the accepted invoice after it are issued in April but sold in March, so they
    // enter the March figures under the "sale" rule alone. That makes the two passes of the loop
    // differ: 5 issued and 2 drafts by issue date, 6 and 3 by sale date.
    add({.status = "draft", .issue_date = "2024-04-02", .sale_date = "2024-03-28"});
    add({.status = "accepted", .issue_date = "2024-04-01", .sale_date = "2024-03-30"});
    add({.direction = "received", .status = "synced"});
    add({.direction = "received", .status = "ready_to_send"});
    add({.status = "draft", .kind = "proforma"});
    const json not_drafts = {"ready_to_send", "sending", "pending", "accepted", "rejected", "synced", "local"};
    auto listed = [&](json filter) {
        filter["dateFrom"] = "2024-03-01";
        filter["dateTo"] = "2024-03-31";
        const auto rows = call("list_invoices", filter);
        // A JSON string has size 1, so without this check an error message would be counted as one
        // listed invoice.
        if (!rows.is_array()) throw std::runtime_error("list_invoices: " + rows.dump());
        return static_cast<std::int64_t>(rows.size());
    };
    for (const char* rule : {"issue", "sale"}) {
        SCOPED_TRACE(rule);
        month_rule(rule);
        const auto stats = call("get_dashboard_stats");
        EXPECT_EQ(stats["issued_this_month"], listed({{"direction", "issued"}, {"ksefStatuses", not_drafts}}));
        EXPECT_EQ(stats["drafts"], listed({{"direction", "issued"}, {"ksefStatuses", {"draft"}}}));
        EXPECT_EQ(stats["received_this_month"], listed({{"direction", "received"}}));
        EXPECT_EQ(stats["ready_to_send"], listed({{"ksefStatuses", {"ready_to_send"}}}));
    }
    // The loop ends on "sale", so the rule has to be set back before the fixed figures are
    // compared. They guard against the lists and the counters being wrong in the same way.
    month_rule("issue");
    EXPECT_EQ(call("get_dashboard_stats").dump(),
              R"({"issued_this_month":5,"received_this_month":2,"drafts":2,"ready_to_send":2})");
}

TEST_F(StatsTest, DashboardWithoutActiveCompanyFails) {
    EXPECT_EQ(call("get_dashboard_stats", nlohmann::json::object(), std::nullopt),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

TEST_F(StatsTest, SaleDateRuleAssignsByTheEarliestSaleDate) {
    struct Case {
        const char* name;
        Entry entry;
        bool in_march;
    };
    // A sale date wins even when it is later than the issue date: 1 April takes an invoice issued
    // on 31 March out of March. A period end does not: with 5 April, the invoice issued on 30
    // March stays in March.
    const Case cases[] = {
        {"sale date in March", {.issue_date = "2024-04-02", .sale_date = "2024-03-28"}, true},
        {"period end in March", {.issue_date = "2024-04-02", .period_end = "2024-03-31"}, true},
        {"period end after issue", {.issue_date = "2024-03-30", .period_end = "2024-04-05"}, true},
        {"issue date only", {.issue_date = "2024-04-02"}, false},
        {"sale date in April", {.issue_date = "2024-03-31", .sale_date = "2024-04-01"}, false},
    };
    month_rule("sale");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects a count of 0 or 1, so invoices of earlier cases must be gone.
        sql("DELETE FROM invoices");
        add(c.entry);
        // The core function takes the company, year and month directly, so this check does not
        // depend on the current date.
        auto stats = MUST(commands::invoice_commands::dashboard_stats_core(pool, 1, 2024, 3));
        EXPECT_EQ(stats.issued_this_month, c.in_march ? 1 : 0);
        EXPECT_EQ(summary()["issued_by_currency"].size(), c.in_march ? 1u : 0u);
    }
}

TEST_F(StatsTest, IssueRuleIgnoresTheSaleDate) {
    // No rule is set here, so the test also shows that issue date applies by default.
    add({.issue_date = "2024-04-02", .sale_date = "2024-03-28"});
    EXPECT_EQ(MUST(commands::invoice_commands::dashboard_stats_core(pool, 1, 2024, 3)).issued_this_month, 0);
    EXPECT_EQ(MUST(commands::invoice_commands::dashboard_stats_core(pool, 1, 2024, 4)).issued_this_month, 1);
}

TEST_F(StatsTest, SummaryGroupsByDirectionAndCurrencyWithPlnTotals) {
    add({.net = 100, .vat = 23, .gross = 123});
    add({.net = 10.25, .vat = 0, .gross = 10.25});
    // EUR converts per invoice: 100 × 4.3211 = 432.11 and 50 × 4.30 = 215.00, together 647.11.
    add({.currency = "EUR", .net = 100, .vat = 0, .gross = 100, .nbp_rate = 4.3211});
    add({.currency = "EUR", .net = 50, .vat = 0, .gross = 50, .nbp_rate = 4.30});
    add({.currency = "USD", .net = 10, .vat = 0, .gross = 10, .nbp_rate = 4.0});
    // One missing rate turns the PLN value of the whole USD group into null. The 40.00 PLN of the
    // other USD invoice is then left out of the total as well: 133.25 + 647.11 = 780.36.
    add({.currency = "USD", .net = 20, .vat = 0, .gross = 20}); // no rate
    // A "local" invoice is summed when received, but not when issued, as the one further down
    // shows.
    add({.direction = "received", .status = "local", .net = 1, .vat = 0.23, .gross = 1.23});
    // Not summed: drafts, waiting, rejected, issued local invoices.
    add({.status = "draft"});
    add({.status = "ready_to_send"});
    add({.status = "rejected"});
    add({.status = "local"});
    add({.direction = "received", .status = "draft"});

    EXPECT_EQ(summary().dump(),
              R"({"issued_gross_pln":780.36,"received_gross_pln":1.23,"issued_missing_rate_count":1,)"
              R"("received_missing_rate_count":0,"issued_by_currency":[)"
              R"({"currency_code":"EUR","net_total":150.0,"vat_total":0.0,"gross_total":150.0,"gross_pln":647.11,)"
              R"("missing_rate_count":0},)"
              R"({"currency_code":"PLN","net_total":110.25,"vat_total":23.0,"gross_total":133.25,"gross_pln":133.25,)"
              R"("missing_rate_count":0},)"
              R"({"currency_code":"USD","net_total":30.0,"vat_total":0.0,"gross_total":30.0,"gross_pln":null,)"
              R"("missing_rate_count":1}],)"
              R"("received_by_currency":[{"currency_code":"PLN","net_total":1.0,"vat_total":0.23,"gross_total":1.23,)"
              R"("gross_pln":1.23,"missing_rate_count":0}]})");
}

// 10.10 USD at 4.05 is 40.905 PLN, whose double lies below the half.
TEST_F(StatsTest, PlnAmountRoundsHalfAGroszUp) {
    add({.currency = "USD", .net = 10.1, .vat = 0, .gross = 10.1, .nbp_rate = 4.05});
    const auto result = summary();
    // The comparison is exact, so rounding the double as it stands, which gives 40.90, would fail
    // here.
    EXPECT_EQ(result["issued_by_currency"][0]["gross_pln"], 40.91);
    EXPECT_EQ(result["issued_gross_pln"], 40.91);
}

TEST_F(StatsTest, Podmiot3FilterKeepsOnlyTheUnitsInvoices) {
    podmiot3_filter("UNIT-A");
    // Gross amounts are powers of two, so a total tells exactly which invoices were included.
    // Received 1.0 means that only the first passed: naming the unit in role 5, or naming no unit,
    // is not enough.
    const auto received_for_unit = add({.direction = "received", .status = "synced", .gross = 1});
    subject(received_for_unit, "UNIT-A", 2);
    const auto received_other_unit = add({.direction = "received", .status = "synced", .gross = 2});
    subject(received_other_unit, "UNIT-B", 8);
    const auto received_unit_as_issuer = add({.direction = "received", .status = "synced", .gross = 4});
    subject(received_unit_as_issuer, "UNIT-A", 5);
    add({.direction = "received", .status = "synced", .gross = 8}); // no Podmiot3 at all
    const auto issued_by_unit = add({.gross = 16});
    subject(issued_by_unit, "UNIT-A", 9);
    const auto issued_by_other = add({.gross = 32});
    subject(issued_by_other, "UNIT-B", 7);
    const auto issued_receiver_only = add({.gross = 64});
    subject(issued_receiver_only, "UNIT-B", 2);
    add({.gross = 128}); // no issuing unit named

    EXPECT_EQ(call("get_dashboard_stats").dump(),
              R"({"issued_this_month":3,"received_this_month":1,"drafts":0,"ready_to_send":0})");
    auto result = summary();
    // 208 = 16 + 64 + 128. Just the invoice with UNIT-B in role 7 is dropped; UNIT-B in role 2
    // does not exclude an issued invoice, nor does the absence of Podmiot3 entries.
    EXPECT_EQ(result["issued_gross_pln"], 208.0);
    EXPECT_EQ(result["received_gross_pln"], 1.0);
}

TEST_F(StatsTest, BlankPodmiot3FilterCountsEverything) {
    podmiot3_filter("   ");
    // This invoice has no Podmiot3 entry, so a filter in force would leave it out and the count
    // would be 0.
    add({.direction = "received", .status = "synced"});
    EXPECT_EQ(call("get_dashboard_stats")["received_this_month"], 1);
}

TEST_F(StatsTest, SummaryRefusesYearAndMonthOutOfRange) {
    struct Case {
        int year;
        unsigned month;
        const char* error;
    };
    // Where both values are wrong, as in 2101 and 13, the year is the one reported.
    const Case cases[] = {
        {1899, 3, "Nieprawidłowy rok: 1899"},    {2101, 3, "Nieprawidłowy rok: 2101"},
        {2101, 13, "Nieprawidłowy rok: 2101"},   {2024, 0, "Nieprawidłowy miesiąc: 0"},
        {2024, 13, "Nieprawidłowy miesiąc: 13"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(c.year, c.month), c.error) << c.year << "-" << c.month;
    // Both ends of the range are accepted, and a month without invoices still gives an object.
    EXPECT_TRUE(summary(1900, 1).is_object());
    EXPECT_TRUE(summary(2100, 12).is_object());
    // The range is checked before the company.
    EXPECT_EQ(call("get_monthly_amount_summary", {{"year", 1899}, {"month", 1}}, std::nullopt),
              "Nieprawidłowy rok: 1899");
    EXPECT_EQ(call("get_monthly_amount_summary", {{"year", 2024}, {"month", 1}}, std::nullopt),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

TEST_F(StatsTest, UnexpectedMonthRuleFallsBackToIssueDate) {
    month_rule("delivery");
    // The sale date lies in February, so a count of 1 for March is possible only by issue date.
    add({.issue_date = "2024-03-02", .sale_date = "2024-02-20"});
    EXPECT_EQ(call("get_dashboard_stats")["issued_this_month"], 1);
}

TEST_F(StatsTest, DatabaseFailureIsReportedWithContext) {
    sql("DROP TABLE invoice_additional_subjects");
    // With a unit set, filtering needs the Podmiot3 entries, whose table has just been dropped.
    podmiot3_filter("UNIT-A");
    const auto dashboard = call("get_dashboard_stats").get<std::string>();
    // rfind with position 0 matches at the start only, so this checks the prefix and leaves the
    // database's own message free to vary.
    EXPECT_EQ(dashboard.rfind("Nie udało się pobrać statystyk pulpitu: ", 0), 0u) << dashboard;
    const auto monthly = summary().get<std::string>();
    EXPECT_EQ(monthly.rfind("Nie udało się pobrać podsumowania kwotowego: ", 0), 0u) << monthly;
}

} // namespace
} // namespace invoices_test
