// The report tools and the status: the month checks of both forms of
// monthly_summary (the command-line month read as numbers), the status of the
// active company, and the reply of the NBP rate tool.
#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/registry/reports.hpp"
#include "support/fake_http.hpp"
#include "tool_context_db.hpp"

using namespace tolvka_cli::cli::registry;
using namespace tolvka_cli::cli::registry::reports;

namespace {

// Fixture for the report tests. It writes invoice rows straight into the database, so a test can
// set up any kind, status or date without going through the tools that create invoices.
class ReportTools : public tools_test::ToolDb {
  protected:
    using ToolDb::ToolDb;
    // Stores an issued invoice. The net total equals the gross and the VAT is zero, so a test
    // needs only one amount to predict a sum. The company defaults to 1.
    void invoice(std::string_view kind, std::string_view status, std::string_view issue_date, double gross,
                 std::int64_t company = 1) {
        auto connection = MUST(pool->acquire());
        // Values bind by position: status comes before kind here, the reverse of the parameter
        // order. Both are strings, so swapping them would still compile and fill the wrong
        // columns.
        MUST(connection->execute("INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, "
                                 "document_kind, invoice_type, company_id, contractor_name, gross_total, net_total, "
                                 "vat_total) VALUES (?, ?, 'issued', ?, ?, 'VAT', ?, 'K', ?, ?, 0)",
                                 fmt::format("FV/{}", ++numbered_), issue_date, status, kind, company, gross, gross));
    }
    // Incremented before use, so each test's first invoice is FV/1; GoogleTest builds a new
    // fixture for every test.
    int numbered_ = 0;
};

class DemoReportTools : public ReportTools {
  protected:
    DemoReportTools() : ReportTools(app_lib::db::KsefEnvironment::Demo) {}
};

// The row 1999 with month 0 breaks both rules and expects the month's message, which pins the
// order of the checks. The years 2000 and 2100 are accepted, so both bounds are inclusive.
TEST_F(ReportTools, McpMonthlySummaryChecksMonthBeforeYear) {
    auto c = context();
    struct Case {
        std::int32_t year;
        std::uint32_t month;
        std::string error; // empty: accepted
    } cases[] = {
        {1999, 0, "Niepoprawny miesiac: 0. Oczekiwana wartosc 1-12."},
        {2026, 13, "Niepoprawny miesiac: 13. Oczekiwana wartosc 1-12."},
        {1999, 1, "Niepoprawny rok: 1999. Oczekiwana wartosc 2000-2100."},
        {2101, 12, "Niepoprawny rok: 2101. Oczekiwana wartosc 2000-2100."},
        {2000, 1, ""},
        {2100, 12, ""},
    };
    for (const auto& k : cases) {
        const auto result = monthly_summary(c, {k.year, k.month});
        // An accepted result becomes an empty string, so one comparison catches both a wrong
        // message and an unexpected acceptance or refusal.
        EXPECT_EQ(result ? "" : result.error().text(), k.error) << k.year << "-" << k.month;
    }
}

TEST_F(ReportTools, CommandLineMonthIsReadAsNumbers) {
    struct Case {
        std::string text;
        std::int32_t year = 0;
        // Zero can serve as the marker because no accepted month has that value; the year of such
        // a row is not compared.
        std::uint32_t month = 0; // 0: refused
        // The text expected in parentheses at the end of the refusal. A month of 13 or 00 is out
        // of range, while a wrong shape, such as a third part or a five-digit year, counts as
        // invalid characters.
        std::string cause;
    } cases[] = {
        {"2026-02", 2026, 2, ""},
        {"2026-3", 2026, 3, ""},
        {"2026-13", 0, 0, "input is out of range"},
        {"2026-00", 0, 0, "input is out of range"},
        {"2026-02-15", 0, 0, "input contains invalid characters"},
        {"marzec", 0, 0, "input contains invalid characters"},
        {"2026-", 0, 0, "input contains invalid characters"},
        {"20261-01", 0, 0, "input contains invalid characters"},
    };
    for (const auto& k : cases) {
        const auto parsed = parse_summary_month(k.text);
        if (k.month == 0)
            EXPECT_EQ(parsed ? "accepted" : parsed.error().text(),
                      fmt::format("Niepoprawny format miesiaca: '{}'. Oczekiwany: YYYY-MM ({})", k.text, k.cause));
        else
            EXPECT_EQ(*parsed, std::pair(k.year, k.month)) << k.text;
    }

    // "2026-3" sums March rather than matching no stored date.
    invoice("invoice", "accepted", "2026-03-05", 123.0);
    // The April invoice and the March pro-forma must both stay out of the March sum: counting them
    // would give 130 or 173 instead of 123.
    invoice("invoice", "accepted", "2026-04-01", 7.0);
    invoice("proforma", "draft", "2026-03-06", 50.0);
    auto c = context();
    EXPECT_EQ(MUST(monthly_summary_cli(c, {"2026-3"}))["issued_gross_pln"], 123.0);
    EXPECT_EQ(MUST(monthly_summary_cli(c, {"2026-03"}))["issued_gross_pln"], 123.0);
}

// Of the four rows only the first two count: the third is a pro-forma and the fourth belongs to
// company 2. A rejected invoice still counts.
TEST_F(DemoReportTools, StatusNamesTheEnvironmentFileAndCountsInvoicesOnly) {
    invoice("invoice", "draft", "2025-03-01", 1.0);
    invoice("invoice", "rejected", "2025-03-01", 1.0);
    invoice("proforma", "draft", "2025-03-01", 1.0);
    invoice("invoice", "draft", "2025-03-01", 1.0, 2);
    auto c = context();
    const auto status = MUST(reports::status(c, {}));
    EXPECT_EQ(status["environment"], "demo");
    EXPECT_EQ(status["db_path"], (data_dir() / "tolvka-demo.db").string());
    EXPECT_EQ(status["invoice_count"], 2);
    EXPECT_EQ(status["company"]["company_name"], "Firma 1");

    // A deactivated company and an unknown ID get the same wording, differing only in the number.
    sql("UPDATE company_config SET is_active = 0 WHERE id = 2");
    auto inactive = context(2);
    EXPECT_EQ(refusal(reports::status(inactive, {})), "Firma o ID 2 nie istnieje lub jest nieaktywna");
    auto missing = context(9);
    EXPECT_EQ(refusal(reports::status(missing, {})), "Firma o ID 9 nie istnieje lub jest nieaktywna");
}

TEST_F(ReportTools, EmptyCompanyGivesZerosAndNoTemplates) {
    auto c = context();
    // An ordered_json object compares its keys in sequence, so this fixes the order of the fields
    // in the reply as well as their values.
    const nlohmann::ordered_json zeros = {
        {"issued_this_month", 0}, {"received_this_month", 0}, {"drafts", 0}, {"ready_to_send", 0}};
    EXPECT_EQ(MUST(dashboard_stats(c, {})), zeros);
    // An empty array is not equal to null, so the reply must stay a list even with no templates.
    EXPECT_EQ(MUST(list_templates(c, {})), nlohmann::ordered_json::array());
}

TEST_F(ReportTools, NbpRateReply) {
    test_support::FakeHttpPeer nbp;
    std::vector<std::string> asked;
    nbp.server().Get(R"(/api/exchangerates/rates/a/(\w+)/([\d-]+)/)",
                     [&](const httplib::Request& request, httplib::Response& out) {
                         // Records the currency and the date from each requested path, so the test
                         // can check both what was asked and how often.
                         asked.push_back(request.matches[1].str() + " " + request.matches[2].str());
                         out.set_content(R"({"rates": [{"no": "044/A/NBP/2024", "effectiveDate": "2024-03-04",
                                             "mid": 4}]})",
                                         "application/json");
                     });
    nbp.start();
    app_lib::nbp::NbpRateClient client(nbp.base_url());
    const nlohmann::ordered_json expected = {{"rate", 4.0}, {"date", "2024-03-04"}, {"table_no", "044/A/NBP/2024"}};
    // The rate for 5 March is requested with the date of 4 March, the day before, and the
    // lower-case code reaches the service as USD.
    EXPECT_EQ(MUST(fetch_nbp_rate_with(client, {"usd", "2024-03-05"})), expected);
    EXPECT_EQ(MUST(fetch_nbp_rate_with(client, {"USD", "2024-03-05"})), expected);
    // One entry after two calls: the second was answered without another request, although the
    // first spelled the currency in lower case.
    EXPECT_EQ(asked, std::vector<std::string>{"USD 2024-03-04"});
    // The date "x" is unreadable, yet the refusal is about the currency, so PLN is turned away
    // before the date matters.
    EXPECT_EQ(refusal(fetch_nbp_rate_with(client, {"pln", "x"})), "Kurs wymiany nie jest wymagany dla PLN");
}

} // namespace
