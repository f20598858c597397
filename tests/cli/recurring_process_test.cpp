// `process-recurring` run as the built program on a test-environment data
// folder: the due schedule becomes an invoice, and the pass is reported.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console_process.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace {

// Each test gets its own migrated database holding one active monthly schedule due on 2026-01-01.
// The fixture writes and reads that database through its own pool, while the program under test
// runs as a separate process on the same data folder. The two meet only in the database, so a test
// calls run() first, then checks the printed report and the stored rows with scalar().
class RecurringProcess : public test_support::SandboxTest {
  protected:
    RecurringProcess() {
        std::filesystem::create_directories(app_data_dir());
        pool = MUST(test_support::open_migrated_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test));
        // Order matters: the contractor names company 1, and the schedule names company 1 and
        // contractor 5.
        sql(R"(
            INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260250274');
            INSERT INTO contractors (id, name, nip, company_id) VALUES (5, 'Klient', '5555555555', 1);
            INSERT INTO recurring_invoices (company_id, name, interval_type, interval_value, day_of_month,
                prefer_business_day, next_occurrence_date, status, mode, contractor_id, currency_code,
                payment_method, invoice_type, line_items_json)
              VALUES (1, 'Abonament', 'monthly', 1, 1, 0, '2026-01-01', 'active', 'draft', 5, 'PLN', 'transfer',
                      'VAT', '[{"name":"Abonament","quantity":1,"unit_net_price":100,"vat_rate":"23"}]');
        )");
    }
    // This body runs before the base fixture is torn down, so the database is closed while its
    // folder still belongs to the test.
    ~RecurringProcess() override {
        pool->close();
        pool->wait_closed();
    }
    void sql(std::string_view statements) const {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute_batch(statements));
    }
    template <class T> T scalar(std::string_view query) const {
        auto connection = MUST(pool->acquire());
        return MUST(connection->query_scalar<T>(query));
    }
    cli_test::Finished run() {
        std::filesystem::create_directories(temp_.path() / "run");
        return cli_test::run_console(temp_.path() / "run", {"--env", "test", "process-recurring"});
    }

    app_lib::db::Pool pool;
};

TEST_F(RecurringProcess, GeneratesTheDueInvoice) {
    const auto first = run();
    // Stops here on failure, since output that is not JSON would make the parse below throw.
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    const auto report = nlohmann::json::parse(first.out);
    EXPECT_EQ(report["generated_count"], 1);
    EXPECT_EQ(report["failed_count"], 0);
    ASSERT_EQ(report["data"].size(), 1u);
    // The query has no WHERE because one invoice is expected; its net is 1 x 100, without the 23%
    // VAT.
    EXPECT_EQ(scalar<std::string>("SELECT issue_date || '|' || ksef_status || '|' || net_total FROM invoices"),
              "2026-01-01|draft|100.0");
    // One month is counted from the due date, not from today. 2026-02-01 is a Sunday and stays, as
    // prefer_business_day is 0.
    EXPECT_EQ(scalar<std::string>("SELECT next_occurrence_date FROM recurring_invoices"), "2026-02-01");
}

} // namespace
