// The column table of a new invoice row: every column gets its own member.
#include <map>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "invoices/store.hpp"

using namespace app_lib;
namespace store = app_lib::invoices::store;

namespace {

// Fixture for the new-row tests. It turns a row struct into the stored columns in one call, so a
// test only has to vary the struct and look at the resulting map.
class NewInvoiceRow : public invoices_test::InvoiceDb {
  protected:
    // Each stored column as text (NULL as none), after inserting the row.
    std::map<std::string, std::optional<std::string>> stored(const store::NewInvoiceRow& row) {
        // The insert and the id lookup must use the same connection, because SQLite keeps the last
        // inserted rowid per connection.
        auto& c = connection();
        // The insert has to succeed before the id is read: after a failed one, last_insert_rowid
        // would still give the id of an earlier insert, and the test would compare a row it did
        // not write.
        MUST(store::insert_invoice(c, row));
        // No other insert may come between the two calls, or this id would belong to that later
        // row.
        return invoice_columns(c.last_insert_rowid());
    }
};

// A value of its own in every member, so a column bound from the wrong member shows.
store::NewInvoiceRow distinct_row() {
    // Each call builds a fresh row, so a test can clear members without touching the others. The
    // contractor_id is none while the contractor snapshot is filled in, which means the
    // contractor_ text columns can only come from the snapshot and not from a lookup by id.
    return {
        .direction = db::Direction::Issued,
        .invoice_type = db::InvoiceType::SettlementCorrecting,
        .invoice_number = "FV/7/2024",
        .issue_date = "2024-03-10",
        .sale_date = "2024-03-09",
        .period_start = "2024-02-01",
        .period_end = "2024-02-29",
        .due_date = "2024-03-24",
        .contractor_id = std::nullopt,
        .currency_code = "EUR",
        .exchange_rate = 4.3125,
        .exchange_rate_date = "2024-03-08",
        .exchange_rate_table_no = "048/A/NBP/2024",
        .vat_exchange_rate = 4.3,
        .net_total = 100.5,
        .vat_total = 23.11,
        .gross_total = 123.61,
        .payment_method = "transfer",
        .is_paid = true,
        .payment_date = "2024-03-11",
        .payment_description = "opis płatności",
        .is_split_payment = true,
        .use_iban = false,
        .is_cash_accounting = true,
        .is_self_billing = false,
        .is_reverse_charge = true,
        .issue_place = "Kraków",
        .margin_procedure_type = "2",
        .notes = "uwagi",
        .correction_reason = "zwrot",
        .correction_type = "1",
        .correction_period = "luty 2024",
        .company_id = 1,
        .ksef_status = db::KsefStatus::ReadyToSend,
        .contractor =
            db::models::ContractorSnapshot{
                .name = "Nabywca sp. z o.o.",
                .short_name = "Nabywca",
                .nip = "5260250274",
                .tax_id_type = "NIP",
                .tax_id_value = "5260250274",
                .street = "Prosta",
                .building_number = "5",
                .apartment_number = "12",
                .postal_code = "00-850",
                .city = "Warszawa",
                .country_code = "PL",
                .is_jst = true,
                .is_gv = false,
                .address_line1 = "linia 1",
                .address_line2 = "linia 2",
            },
        .document_kind = db::DocumentKind::Proforma,
        .proforma_status = db::ProformaStatus::Pending,
    };
}

using Text = std::optional<std::string>;

// Checks the full row, including the nested snapshot, whose members land in flat columns:
// contractor.short_name is stored as contractor_short_name, for example. Only the columns listed
// are compared, so a column added to the store is covered once it has an entry here.
TEST_F(NewInvoiceRow, EveryColumnHoldsItsOwnMember) {
    const auto columns = stored(distinct_row());
    // The one NULL expected is contractor_id; it shows that a missing id is stored as NULL and not
    // as 0 or empty text.
    const std::pair<std::string_view, Text> expected[] = {
        {"direction", "issued"},
        {"invoice_type", "SETTLEMENT_CORRECTING"},
        {"invoice_number", "FV/7/2024"},
        {"issue_date", "2024-03-10"},
        {"sale_date", "2024-03-09"},
        {"period_start", "2024-02-01"},
        {"period_end", "2024-02-29"},
        {"due_date", "2024-03-24"},
        {"contractor_id", std::nullopt},
        {"currency_code", "EUR"},
        {"exchange_rate", "4.3125"},
        {"exchange_rate_date", "2024-03-08"},
        {"exchange_rate_table_no", "048/A/NBP/2024"},
        {"vat_exchange_rate", "4.3"},
        {"net_total", "100.5"},
        {"vat_total", "23.11"},
        {"gross_total", "123.61"},
        {"payment_method", "transfer"},
        {"is_paid", "1"},
        {"payment_date", "2024-03-11"},
        {"payment_description", "opis płatności"},
        {"is_split_payment", "1"},
        {"use_iban", "0"},
        {"is_cash_accounting", "1"},
        {"is_self_billing", "0"},
        {"is_reverse_charge", "1"},
        {"issue_place", "Kraków"},
        {"margin_procedure_type", "2"},
        {"notes", "uwagi"},
        {"correction_reason", "zwrot"},
        {"correction_type", "1"},
        {"correction_period", "luty 2024"},
        {"company_id", "1"},
        {"ksef_status", "ready_to_send"},
        {"contractor_name", "Nabywca sp. z o.o."},
        {"contractor_short_name", "Nabywca"},
        {"contractor_nip", "5260250274"},
        {"contractor_tax_id_type", "NIP"},
        {"contractor_tax_id_value", "5260250274"},
        {"contractor_street", "Prosta"},
        {"contractor_building_number", "5"},
        {"contractor_apartment_number", "12"},
        {"contractor_postal_code", "00-850"},
        {"contractor_city", "Warszawa"},
        {"contractor_country_code", "PL"},
        {"contractor_is_jst", "1"},
        {"contractor_is_gv", "0"},
        {"contractor_address_line1", "linia 1"},
        {"contractor_address_line2", "linia 2"},
        {"document_kind", "proforma"},
        {"proforma_status", "pending"},
    };
    for (const auto& [column, value] : expected) {
        SCOPED_TRACE(std::string(column));
        // Ends the test on an unknown column name, since the lookup in the next line would throw.
        ASSERT_TRUE(columns.contains(std::string(column)));
        EXPECT_EQ(columns.at(std::string(column)), value);
    }
}

// A row without a contractor snapshot still has to fill the contractor_ columns: text columns
// become NULL, while the two flags fall back to 0.
TEST_F(NewInvoiceRow, WithoutBuyerTheBuyerColumnsAreNullAndTheFlagsZero) {
    auto row = distinct_row();
    row.contractor.reset();
    // The document kind stays Proforma, so the NULL checked at the end shows that the status
    // column follows its own member and is not derived from the kind.
    row.proforma_status.reset();
    const auto columns = stored(row);
    // Runs over the stored columns instead of a fixed list, so a contractor_ column added later is
    // held to the same rule without a change here.
    for (const auto& [column, value] : columns) {
        // contractor_id shares the prefix but is a member of the row itself, not of the snapshot,
        // so it falls outside this rule.
        if (!column.starts_with("contractor_") || column == "contractor_id") continue;
        SCOPED_TRACE(column);
        // These two are the exceptions to the NULL rule. A new contractor_ flag that is stored as
        // 0 without a buyer has to be added to this condition, or the loop will expect NULL for
        // it.
        if (column == "contractor_is_jst" || column == "contractor_is_gv")
            EXPECT_EQ(value, Text("0"));
        else
            EXPECT_EQ(value, std::nullopt);
    }
    EXPECT_EQ(columns.at("proforma_status"), std::nullopt);
}

} // namespace
