// The column table of a synchronised invoice row: every column gets its own member.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "invoices/store_ksef.hpp"

using namespace app_lib;
namespace store = app_lib::invoices::store;

namespace {

using Text = std::optional<std::string>;

using SyncedInvoiceRow = invoices_test::InvoiceDb;

// Inserts one fully filled row, reads it back column by column as text and compares that with a
// table written by hand. The loop shows that each listed column is right; the size check at the
// end catches a column that was added to the store's table without an entry here. A new column
// therefore needs two edits: a member in the row, at its place in the declaration order because
// designated initialisers must follow it, and a line in the expected table.
TEST_F(SyncedInvoiceRow, EveryColumnHoldsItsOwnMember) {
    // The row below carries contractor_id 7 and company_id 1, so this contractor goes in first and
    // under the same company. Its name differs from the row's contractor_name, "Sprzedawca sp. z
    // o.o.", so a name copied from the contractors table instead of the row would fail the
    // comparison.
    sql("INSERT INTO contractors (id, company_id, name, nip) VALUES (7, 1, 'Sprzedawca', '5265877635')");
    // A value of its own in every member, so a column bound from the wrong member shows.
    const store::SyncedInvoiceRow row{
        .ksef_number = "5265877635-20260105-0100001A1B2C-3D",
        .direction = db::Direction::Received,
        .invoice_type = db::InvoiceType::AdvanceCorrecting,
        .invoice_number = "FV/9/2026",
        .issue_date = "2026-01-05",
        .sale_date = "2026-01-04",
        .period_start = "2025-12-01",
        .period_end = "2025-12-31",
        .due_date = "2026-01-19",
        .contractor_id = 7,
        .currency_code = "EUR",
        .exchange_rate = 4.2675,
        .exchange_rate_date = "2026-01-02",
        .exchange_rate_table_no = "001/A/NBP/2026",
        .vat_exchange_rate = 4.25,
        .net_total = 200.5,
        .vat_total = 46.12,
        .gross_total = 246.62,
        .payment_method = "card",
        .ksef_status = db::KsefStatus::Accepted,
        .xml_content = "<Faktura/>",
        .company_id = 1,
        .is_split_payment = true,
        .is_cash_accounting = false,
        .is_self_billing = true,
        .is_reverse_charge = false,
        .margin_procedure_type = "2",
        .issue_place = "Gdańsk",
        .xml_creation_timestamp = "2026-01-05T10:00:00Z",
        .contractor_name = "Sprzedawca sp. z o.o.",
        .contractor_short_name = "Sprzedawca",
        .contractor_nip = "5265877635",
        .contractor_tax_id_type = "NIP",
        .contractor_tax_id_value = "PL5265877635",
        .contractor_street = "Długa",
        .contractor_building_number = "3",
        .contractor_apartment_number = "4a",
        .contractor_postal_code = "80-001",
        .contractor_city = "Gdańsk-Wrzeszcz",
        .contractor_country_code = "PL",
        .contractor_is_jst = true,
        .contractor_is_gv = false,
        .contractor_address_line1 = "Długa 3/4a",
        .contractor_address_line2 = "80-001 Gdańsk",
        .is_read = true,
        .is_paid = false,
        .payment_date = "2026-01-10",
        .payment_description = "zapłacono częściowo",
        .system_info = "System X",
        .client_number = "K-17",
        .additional_descriptions = R"([{"key":"Projekt","value":"A1"}])",
        .notes = "uwagi",
        .order_number = "Z/5",
        .order_date = "2025-11-30",
        .correction_reason = "rabat",
        .correction_type = "2",
        .correction_period = "grudzień 2025",
        .own_party_name = "Nabywca S.A.",
        .verification_code = "kod-weryfikacji",
        .qr_code_url = "https://qr-test.ksef.mf.gov.pl/invoice/5265877635/05-01-2026/kod",
    };
    // The insert yields the id of the new row, and that id selects what is read back. The
    // comparison therefore sees what the database holds and not the struct that was passed in.
    const auto columns = invoice_columns(MUST(store::insert_synced_invoice(connection(), row)));
    // The right side is the stored text, spelled out and not computed from the row, so a wrong
    // conversion cannot repeat itself on both sides. Enums appear as their database codes
    // (AdvanceCorrecting as ADVANCE_CORRECTING, Received as received), flags as 1 or 0, and
    // numbers without padding, so 200.5 stays 200.5. The flags alternate between true and false
    // within each group, so two neighbours bound the wrong way round show up.
    const std::pair<std::string_view, Text> expected[] = {
        {"ksef_number", "5265877635-20260105-0100001A1B2C-3D"},
        {"direction", "received"},
        {"invoice_type", "ADVANCE_CORRECTING"},
        {"invoice_number", "FV/9/2026"},
        {"issue_date", "2026-01-05"},
        {"sale_date", "2026-01-04"},
        {"period_start", "2025-12-01"},
        {"period_end", "2025-12-31"},
        {"due_date", "2026-01-19"},
        {"contractor_id", "7"},
        {"currency_code", "EUR"},
        {"exchange_rate", "4.2675"},
        {"exchange_rate_date", "2026-01-02"},
        {"exchange_rate_table_no", "001/A/NBP/2026"},
        {"vat_exchange_rate", "4.25"},
        {"net_total", "200.5"},
        {"vat_total", "46.12"},
        {"gross_total", "246.62"},
        {"payment_method", "card"},
        {"ksef_status", "accepted"},
        {"xml_content", "<Faktura/>"},
        {"company_id", "1"},
        {"is_split_payment", "1"},
        {"is_cash_accounting", "0"},
        {"is_self_billing", "1"},
        {"is_reverse_charge", "0"},
        {"margin_procedure_type", "2"},
        {"issue_place", "Gdańsk"},
        {"xml_creation_timestamp", "2026-01-05T10:00:00Z"},
        {"contractor_name", "Sprzedawca sp. z o.o."},
        {"contractor_short_name", "Sprzedawca"},
        {"contractor_nip", "5265877635"},
        {"contractor_tax_id_type", "NIP"},
        {"contractor_tax_id_value", "PL5265877635"},
        {"contractor_street", "Długa"},
        {"contractor_building_number", "3"},
        {"contractor_apartment_number", "4a"},
        {"contractor_postal_code", "80-001"},
        {"contractor_city", "Gdańsk-Wrzeszcz"},
        {"contractor_country_code", "PL"},
        {"contractor_is_jst", "1"},
        {"contractor_is_gv", "0"},
        {"contractor_address_line1", "Długa 3/4a"},
        {"contractor_address_line2", "80-001 Gdańsk"},
        {"is_read", "1"},
        {"is_paid", "0"},
        {"payment_date", "2026-01-10"},
        {"payment_description", "zapłacono częściowo"},
        {"system_info", "System X"},
        {"client_number", "K-17"},
        {"additional_descriptions", R"([{"key":"Projekt","value":"A1"}])"},
        {"notes", "uwagi"},
        {"order_number", "Z/5"},
        {"order_date", "2025-11-30"},
        {"correction_reason", "rabat"},
        {"correction_type", "2"},
        {"correction_period", "grudzień 2025"},
        {"own_party_name", "Nabywca S.A."},
        {"verification_code", "kod-weryfikacji"},
        {"qr_code_url", "https://qr-test.ksef.mf.gov.pl/invoice/5265877635/05-01-2026/kod"},
    };
    // Columns are looked up by name, so the order of this table is free and need not match the
    // order of the insert.
    for (const auto& [column, value] : expected) {
        // All rounds share the same assertion lines; the trace adds the column name to a failure,
        // which would otherwise show two values and no column.
        SCOPED_TRACE(std::string(column));
        // This has to be an assertion that ends the test: at() below throws on a missing key, and
        // the test would then end in an exception instead of a readable failure.
        ASSERT_TRUE(columns.contains(std::string(column)));
        // Both sides are optional text, so a column left NULL fails against any text, the empty
        // one included.
        EXPECT_EQ(columns.at(std::string(column)), value);
    }
    // The table writes exactly these columns; the rest keep their defaults.
    EXPECT_EQ(store::synced_invoice_columns().size(), std::size(expected));
}

} // namespace
