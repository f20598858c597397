// Numbers stay unique while separate processes create documents on one
// database file, and a conversion stopped part-way leaves nothing behind.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "invoices/create.hpp"
#include "invoices/proformas.hpp"
#include "recurring/source_templates.hpp"
#include "support/console_fixture.hpp"
#include "util/time.hpp"

using namespace app_lib;

namespace {

using console_test::NoRates;

class CreationProcesses : public console_test::ConsoleDb {
  protected:
    // Runs two writers at once; both must finish cleanly.
    void run_two(std::string_view mode, int each) {
        // Both processes are started before either is waited for. Waiting on the first before
        // starting the second would run them one after the other, and they would never compete for
        // a number.
        const pid_t first = start_writer(mode, each);
        const pid_t second = start_writer(mode, each);
        // These are EXPECT checks and not ASSERT, so the second process is still waited for when
        // the first one fails.
        EXPECT_EQ(wait_writer(first), 0);
        EXPECT_EQ(wait_writer(second), 0);
    }

    // Creates the pro-forma that the conversion tests start from and returns its id. Its single
    // line is 2 x 50 = 100 net, and 23% VAT adds 23, which gives the gross total of 123 read back
    // from the converted invoice.
    std::int64_t pending_proforma() {
        db::models::CreateInvoicePayload payload;
        payload.issue_date = "2026-12-01";
        payload.contractor_name = "Kupiec";
        db::models::CreateInvoiceLinePayload line;
        line.name = "Towar";
        line.quantity = 2;
        line.unit_net_price = 50;
        line.vat_rate = "23";
        payload.line_items.push_back(line);
        return MUST(recurring::proformas::create_proforma_core(pool, rates, recurring::StoredTemplates(pool), 1,
                                                               payload))
            .invoice.invoice.id;
    }

    NoRates rates;
};

TEST_F(CreationProcesses, TwoProcessesAllocateDistinctAutomaticNumbers) {
    run_two("invoices", 300);
    const auto numbers = texts("SELECT invoice_number FROM invoices WHERE document_kind = 'invoice'");
    ASSERT_EQ(numbers.size(), 600u);
    // The set drops duplicates and sorts as text. The sequence part is padded to three digits, so
    // text order equals number order here: 002 comes before 010, and the first and last elements
    // are the lowest and highest numbers.
    const std::set<std::string> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), 600u);
    const auto today = util::today_local();
    // The month is padded to two digits, so a run in March 2026 looks for FV/2026/03/001 as the
    // lowest number.
    const auto prefix =
        fmt::format("FV/{:04}/{:02}/", static_cast<int>(today.year()), static_cast<unsigned>(today.month()));
    // With 600 distinct numbers, a lowest of 001 and a highest of 600 leave no room for a gap in
    // the three-digit sequence.
    EXPECT_EQ(*distinct.begin(), prefix + "001");
    EXPECT_EQ(*distinct.rbegin(), prefix + "600");
}

// On the last days of the year one program dates its invoices in January
// and the other in December; both number in December's series, and no
// number is given twice.
TEST_F(CreationProcesses, TwoProcessesAcrossTheYearEndGiveNoNumberTwice) {
    // Both runs share their first date and differ only in the second. The expected numbers all lie
    // in FV/2026/12, so the series must follow the shared date and not the January one.
    const pid_t january = start_writer("invoices", 150, {"2026-12-30", "2027-01-04"});
    const pid_t december = start_writer("invoices", 150, {"2026-12-30", "2026-12-30"});
    EXPECT_EQ(wait_writer(january), 0);
    EXPECT_EQ(wait_writer(december), 0);
    const auto numbers = texts("SELECT invoice_number FROM invoices WHERE document_kind = 'invoice'");
    ASSERT_EQ(numbers.size(), 300u);
    const std::set<std::string> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), 300u);
    EXPECT_EQ(*distinct.begin(), "FV/2026/12/001");
    EXPECT_EQ(*distinct.rbegin(), "FV/2026/12/300");
}

// Pro-forma numbers have no padding, so as text PF/10 sorts before PF/2 and the ends of the set
// say little. The test looks up every number from 1 to 40 instead; with exactly 40 distinct
// values, that proves the range has neither gaps nor strangers.
TEST_F(CreationProcesses, TwoProcessesGetDistinctProformaNumbers) {
    run_two("proformas", 20);
    const auto numbers = texts("SELECT invoice_number FROM invoices WHERE document_kind = 'proforma'");
    ASSERT_EQ(numbers.size(), 40u);
    const std::set<std::string> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), 40u);
    const int year = static_cast<int>(util::today_local().year());
    for (int n = 1; n <= 40; ++n) EXPECT_TRUE(distinct.contains(fmt::format("PF/{}/{}", n, year))) << n;
}

// A trigger calling stop_here() kills the converting process at that step.
TEST_F(CreationProcesses, ConversionKilledBetweenStepsLeavesNothing) {
    // Each entry pairs a label for the failure trace with the event clause of a trigger. The WHEN
    // in the first keeps it to the inserted invoice, and the other two fire when an UPDATE names
    // the given column.
    const std::vector<std::pair<std::string, std::string>> stops{
        {"after the copy", "AFTER INSERT ON invoices WHEN NEW.document_kind = 'invoice'"},
        {"at the link", "AFTER UPDATE OF parent_proforma_id ON invoices"},
        {"at the realized mark", "AFTER UPDATE OF proforma_status ON invoices"},
    };
    // One pro-forma serves all three rounds and the final full run, so each killed conversion has
    // to leave it pending or the next round would start from a different state.
    const std::int64_t proforma = pending_proforma();
    for (const auto& [step, when] : stops) {
        SCOPED_TRACE(step);
        sql(fmt::format("CREATE TRIGGER stop {} BEGIN SELECT stop_here(); END", when));
        // For this mode the second argument is the pro-forma's id and not a count. A result of 9
        // shows that the trigger was reached; a conversion that never touched the watched column
        // would run to its end and give 0.
        EXPECT_EQ(wait_writer(start_writer("convert", proforma)), 9);
        // Every round reuses the trigger name, and the full conversion after the loop must meet no
        // trigger, so it is dropped each time.
        sql("DROP TRIGGER stop");
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE document_kind = 'invoice'"), 0);
        // The one remaining line belongs to the pro-forma. A copied line that survived the kill
        // would make the count 2.
        EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_line_items"), 1);
        // In SQLite, joining text with NULL gives NULL, so COALESCE turns the missing link into a
        // dash. The single-element vector also proves that the pro-forma is the only row in the
        // table.
        EXPECT_EQ(texts("SELECT proforma_status || '|' || COALESCE(realized_as_invoice_id, '-') FROM invoices"),
                  std::vector<std::string>{"pending|-"});
    }
    // Run to its end, the conversion leaves the whole result.
    EXPECT_EQ(wait_writer(start_writer("convert", proforma)), 0);
    // The comparison p.realized_as_invoice_id = i.id yields 1 when the links agree in both
    // directions. The join would give one row for each invoice, so a single row also shows that
    // the conversion made exactly one.
    EXPECT_EQ(texts(fmt::format("SELECT p.proforma_status || '|' || (p.realized_as_invoice_id = i.id) || '|' || "
                                "i.parent_proforma_id || '|' || i.ksef_status || '|' || i.gross_total FROM invoices p "
                                "JOIN invoices i ON i.document_kind = 'invoice' WHERE p.id = {}",
                                proforma)),
              std::vector<std::string>{fmt::format("realized|1|{}|draft|123.0", proforma)});
}

TEST_F(CreationProcesses, ConversionThatLosesTheProformaRollsItsInvoiceBack) {
    const std::int64_t proforma = pending_proforma();
    // Another writer realises the pro-forma while this conversion writes its copy.
    sql("CREATE TRIGGER other_conversion AFTER INSERT ON invoices WHEN NEW.document_kind = 'invoice' BEGIN "
        "UPDATE invoices SET proforma_status = 'realized' WHERE document_kind = 'proforma'; END");
    // Called in this process and not through a writer, so that the error text can be compared.
    auto converted = recurring::proformas::convert_proforma(pool, rates, 1, proforma, {});
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().text(), "Pro-forma została już przekształcona przez inną operację");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoices WHERE document_kind = 'invoice'"), 0);
    // The trigger's UPDATE ran inside the conversion's own transaction, so the rollback undoes it
    // together with the inserted copy and the status reads pending again.
    EXPECT_EQ(texts("SELECT proforma_status FROM invoices"), std::vector<std::string>{"pending"});
}

} // namespace
