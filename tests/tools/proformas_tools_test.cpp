// The pro-forma tools' own steps: the status filter and limit of the list,
// the reference by number,
// and the replies of get and cancel.
#include <gtest/gtest.h>

#include "cli/registry/proformas.hpp"
#include "tool_context_db.hpp"

using namespace tolvka_cli::cli::registry;
using namespace tolvka_cli::cli::registry::proformas;

namespace {

// Each test gets a fresh sandbox database from the base and reaches the tools only through a
// ToolContext, so the rows it reads are the ones it put in itself.
class ProformaTools : public tools_test::ToolDb {
  protected:
    // Writes an issued draft directly into `invoices` and returns its row id. The one date serves
    // as both issue and sale date, and the company is fixed at 1, the one `context()` acts for by
    // default. Pass nullopt as the status of a document that is no pro-forma.
    std::int64_t document(std::string_view kind, std::string_view number, std::optional<std::string> status,
                          std::string_view month_date = "2026-03-01") {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, sale_date, direction, ksef_status, "
            "document_kind, invoice_type, company_id, contractor_name, gross_total, net_total, proforma_status) "
            "VALUES (?, ?, ?, 'issued', 'draft', ?, 'VAT', 1, 'K', 10, 10, ?)",
            number, month_date, month_date, kind, status));
        // Read on the connection that did the insert, since SQLite keeps the last row id per
        // connection.
        return connection->last_insert_rowid();
    }
    // Keeps the order in which the tool returned the rows, so the comparisons below check sorting
    // as well as filtering.
    std::vector<std::string> numbers(const ListProformasParams& params) {
        auto c = context();
        std::vector<std::string> out;
        for (const auto& row : MUST(list_proformas(c, params))) out.push_back(row["invoice_number"]);
        return out;
    }
};

TEST_F(ProformaTools, ListFiltersByStatusThenLimits) {
    document("proforma", "PF/1/2026", "pending", "2026-03-01");
    document("proforma", "PF/2/2026", "cancelled", "2026-03-02");
    document("proforma", "PF/3/2026", "pending", "2026-03-03");
    // Carries the latest date of the four, so it would head the unfiltered list if the document
    // kind were not looked at.
    document("invoice", "FV/1/2026", std::nullopt, "2026-03-05");

    EXPECT_EQ(numbers({}), (std::vector<std::string>{"PF/3/2026", "PF/2/2026", "PF/1/2026"}));
    EXPECT_EQ(numbers({"pending", std::nullopt}), (std::vector<std::string>{"PF/3/2026", "PF/1/2026"}));
    EXPECT_EQ(numbers({"pending", 1}), (std::vector<std::string>{"PF/3/2026"}));
    // A limit of 0 gives an empty list; it does not mean "no limit".
    EXPECT_EQ(numbers({std::nullopt, 0}), std::vector<std::string>{});

    auto c = context();
    // The status is matched with its case: "Pending" is refused instead of quietly matching
    // nothing.
    EXPECT_EQ(refusal(list_proformas(c, {"Pending", std::nullopt})),
              "Nieznany status pro-formy: 'Pending'. Dozwolone: pending, realized, cancelled");
}

TEST_F(ProformaTools, GetAndCancelByIdOrNumber) {
    const auto pending = document("proforma", "PF/3/2026", "pending");
    const auto invoice = document("invoice", "FV/1/2026", std::nullopt);
    auto c = context();

    const auto got = MUST(get_proforma(c, {InvoiceRef::from_text("PF/3/2026")}));
    EXPECT_EQ(got["proforma"]["invoice"]["id"], pending);
    EXPECT_TRUE(got["realized_invoice"].is_null());
    EXPECT_EQ(refusal(get_proforma(c, {InvoiceRef{invoice, {}}})),
              fmt::format("Dokument o id={} nie jest pro-formą", invoice));

    const nlohmann::ordered_json cancelled = {{"proforma_id", pending}, {"status", "cancelled"}};
    // Here the reference is the id written as digits, where the lookup above used the document's
    // number.
    EXPECT_EQ(MUST(cancel_proforma(c, {InvoiceRef::from_text(std::to_string(pending))})), cancelled);
    // Depends on the cancellation just above: the row has left 'pending', so the second attempt is
    // refused.
    EXPECT_EQ(refusal(cancel_proforma(c, {InvoiceRef{pending, {}}})),
              "Nie można anulować pro-formy w statusie 'cancelled' — operacja możliwa tylko dla 'pending'");
}

} // namespace
