// Row mapping and loading a full invoice.
#include <stdexcept>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "db/models/invoice_mappings.hpp"
#include "invoices/load.hpp"
#include "invoices/mapping.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::invoices;
using app_lib::log::Level;

namespace {

// Checks how stored invoice rows become C++ records, and how those records turn into payloads and
// snapshots. Mapping tests send a query through a pooled connection and give its first row to one
// mapper, with the log captured to tell silent defaults from reported ones. Loading tests store an
// invoice with its child rows and read it back through load_invoice_by_id, which adds order and
// company limits. The InvoiceMappings tests fill records by hand and need no database.
class Mapping : public invoices_test::InvoiceDb {
  protected:
    // Runs the query and hands its first row to `fn`.
    template <class Fn> auto with_row(std::string_view query, Fn&& fn) {
        // The connection and the statement must outlive the call to `fn`, because the row is read
        // from the statement. What `fn` returns therefore has to own its data: it is used after
        // both locals are gone.
        auto connection = MUST(pool->acquire());
        auto statement = MUST(connection->prepare(query));
        // A query without rows throws, so the test stops with the query text in the message
        // instead of mapping a row that is not there.
        if (!MUST(statement.step())) throw std::runtime_error("no row: " + std::string(query));
        return fn(statement.row());
    }
    // Returns the mapper's Result unopened, so that tests can look at the error as well as the
    // invoice. Selecting every column gives the mapper the same row shape as the table.
    Result<db::models::Invoice> invoice_row(std::int64_t id) {
        return with_row("SELECT * FROM invoices WHERE id = " + std::to_string(id),
                        [](const db::Row& row) { return map_invoice_row(row); });
    }
    // Suspends CHECK constraints around the update, so a row can hold values that the schema might
    // refuse. `set` is pasted in as SQL, which lets callers write NULL, quoted text or blob
    // literals; columns it does not name keep their earlier values.
    void raw_update(std::int64_t id, std::string_view set) {
        sql(fmt::format("PRAGMA ignore_check_constraints = ON; UPDATE invoices SET {} WHERE id = {}; PRAGMA "
                        "ignore_check_constraints = OFF",
                        set, id));
    }
    // Captures from the start of the test, so a check for an empty log must follow a clear() once
    // an earlier mapping has logged something.
    test_support::LogCapture logs;
};

// The three updates build on one row. The date written by the second is the date expected after
// the third, which does not name it.
TEST_F(Mapping, InvoiceRowDerivedFieldsAndDefaults) {
    auto id = insert({.number = "FV/1"});
    // A rate without a date gives no rate info, and that gap is logged. Whitespace alone does not
    // count as a UPO document, and an is_read of 2 reads as true because it is not zero.
    raw_update(id,
               "exchange_rate = 4.25, exchange_rate_date = NULL, upo_xml = ' \n\t ', is_read = 2, amount_due = 12.5");
    auto invoice = MUST(invoice_row(id));
    EXPECT_EQ(invoice.exchange_rate_info, std::nullopt);
    EXPECT_FALSE(invoice.has_upo_xml);
    EXPECT_TRUE(invoice.is_read);
    EXPECT_EQ(invoice.amount_due, 12.5);
    EXPECT_EQ(invoice.proforma_status, std::nullopt);
    EXPECT_TRUE(logs.contains(Level::Warn, mappers_log_target,
                              "Invoice has exchange_rate=4.25 but exchange_rate_date is NULL"));

    logs.clear();
    // The opposite gap, a date without a rate, also gives no rate info but logs nothing. Clearing
    // the log first is what makes the empty check below meaningful.
    raw_update(id, "exchange_rate = NULL, exchange_rate_date = '2024-03-01', upo_xml = '<UPO/>', is_read = 0");
    invoice = MUST(invoice_row(id));
    EXPECT_EQ(invoice.exchange_rate_info, std::nullopt);
    EXPECT_TRUE(invoice.has_upo_xml);
    EXPECT_FALSE(invoice.is_read);
    EXPECT_TRUE(logs.records().empty());

    // With rate, date and table number all present, the rate info is finally built. The blob in
    // period_start and the text in contractor_is_jst have the wrong type, yet they do not fail the
    // row: they fall back to nullopt and false, and a message is logged for both.
    raw_update(id, "exchange_rate = 4.5, exchange_rate_table_no = '050/A/NBP/2024', period_start = X'3137', "
                   "contractor_is_jst = 'tak'");
    invoice = MUST(invoice_row(id));
    EXPECT_EQ(invoice.exchange_rate_info, (db::models::ExchangeRateInfo{4.5, "2024-03-01", "050/A/NBP/2024"}));
    EXPECT_EQ(invoice.period_start, std::nullopt);
    EXPECT_FALSE(invoice.contractor_is_jst);
    EXPECT_TRUE(logs.any_message_contains("Failed to read period_start from invoice row: "));
    EXPECT_TRUE(logs.any_message_contains(fmt::format("Failed to read contractor_is_jst for invoice id={}: ", id)));
}

// Unlike the fields that fall back to a default, a bad value in these three columns fails the
// whole mapping. Each update also resets the column broken before it, so the error can only come
// from the new value.
TEST_F(Mapping, InvoiceRowFailures) {
    auto id = insert({.number = "FV/2"});
    raw_update(id, "amount_due = 'dużo'");
    auto failed = invoice_row(id);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("Błąd odczytu amount_due faktury: ")) << failed.error().text();

    // The text is exact here, because the message joins the mapper's own wording with the
    // decoder's reason, and both quote the stored value.
    raw_update(id, "amount_due = NULL, proforma_status = 'gone'");
    failed = invoice_row(id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error().text(),
        "Nieprawidłowa wartość proforma_status: 'gone' (error occurred while decoding column \"proforma_status\": "
        "invalid value \"gone\" for enum ProformaStatus)");

    // A blob is refused even though upo_xml may be NULL. The same kind of value in period_start
    // was only logged, so the two columns follow different rules.
    raw_update(id, "proforma_status = NULL, upo_xml = X'3C55504F2F3E'");
    failed = invoice_row(id);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("Nie udało się odczytać upo_xml z wiersza faktury: "));
}

TEST_F(Mapping, ContractorSnapshot) {
    // Selects aliased literals without a table, so a case lists just the columns it cares about
    // and stores no invoice.
    auto snapshot = [&](std::string_view columns) {
        return with_row(fmt::format("SELECT {}", columns),
                        [](const db::Row& row) { return map_contractor_snapshot(row); });
    };
    // A NULL name alone means that there is no snapshot. The other contractor columns are not even
    // in this row, and nothing is logged about them.
    EXPECT_EQ(snapshot("NULL AS contractor_name"), std::nullopt);
    EXPECT_TRUE(logs.records().empty());

    // A name with NULL type and country still gives a snapshot: the type becomes NIP and the
    // country PL. As the type is now NIP, the value '111' from contractor_nip also fills
    // tax_id_value, although that column was not selected.
    auto old = snapshot("'Stary' AS contractor_name, NULL AS contractor_tax_id_type, NULL AS contractor_country_code, "
                        "'111' AS contractor_nip");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->tax_id_type, "NIP");
    EXPECT_EQ(old->country_code, "PL");
    EXPECT_EQ(old->nip, "111");
    EXPECT_EQ(old->tax_id_value, "111");
    // The two defaults are reported separately, and both messages name the contractor, so a log
    // reader can tell which column was NULL.
    EXPECT_TRUE(logs.contains(Level::Warn, mappers_log_target,
                              "contractor_tax_id_type is NULL for 'Stary' (pre-snapshot invoice), defaulting to NIP"));
    EXPECT_TRUE(logs.contains(Level::Warn, mappers_log_target,
                              "contractor_country_code is NULL for 'Stary' (pre-snapshot invoice), defaulting to PL"));

    // The nip belongs only to the NIP type. With VAT_EU the stored '111' is dropped and
    // tax_id_value keeps 'DE123', so a leftover NIP cannot appear beside a foreign id.
    auto foreign = snapshot("'Obcy' AS contractor_name, 'VAT_EU' AS contractor_tax_id_type, 'DE' AS "
                            "contractor_country_code, '111' AS contractor_nip, 'DE123' AS contractor_tax_id_value");
    EXPECT_EQ(foreign->nip, std::nullopt);
    EXPECT_EQ(foreign->tax_id_value, "DE123");
}

TEST_F(Mapping, LineAndBankAccountDefaults) {
    // Two columns are unreadable on purpose: calc_mode is NULL and is_before_correction is text.
    // The line is still mapped, with "od_stu" and false in their place, and both replacements
    // leave a log message. The other NULL columns stand for optional values.
    auto line = with_row("SELECT 1 AS id, 2 AS invoice_id, 1 AS line_number, 'x' AS is_before_correction, 'Usługa' AS "
                         "name, NULL AS pkwiu, NULL AS gtu_code, NULL AS unit, 3.0 AS quantity, 10.0 AS "
                         "unit_net_price, 30.0 AS net_amount, '23' AS vat_rate, 6.9 AS vat_amount, 36.9 AS "
                         "gross_amount, NULL AS discount_percent, NULL AS cn_code, NULL AS description, NULL AS "
                         "vat_exemption_reason_type, NULL AS vat_exemption_reason, NULL AS deposit_per_unit, NULL AS "
                         "calc_mode",
                         [](const db::Row& row) { return map_line_item_row(row); });
    ASSERT_TRUE(line);
    EXPECT_EQ(line->calc_mode, "od_stu");
    EXPECT_FALSE(line->is_before_correction);
    EXPECT_TRUE(logs.any_message_contains("Failed to read calc_mode from line_item row: "));
    EXPECT_TRUE(logs.any_message_contains("Failed to read is_before_correction from line_item row: "));

    // The line above has logged two messages, so the log is emptied before the bank account is
    // checked for silence.
    logs.clear();
    // Here a NULL kind is an ordinary case: it becomes "bank" without a log message, unlike the
    // NULL calc_mode above. The mapper hands back the record itself rather than a Result, so
    // callers have no error to handle.
    auto account =
        with_row("SELECT NULL AS kind, NULL AS account_name, '123' AS account_number, NULL AS iban, NULL AS "
                 "swift, NULL AS bank_name, NULL AS opis_rachunku, NULL AS currency_code, NULL AS identifier",
                 [](const db::Row& row) { return map_invoice_bank_account_row(row); });
    EXPECT_EQ(account.kind, "bank");
    EXPECT_EQ(account.account_name, "");
    EXPECT_EQ(account.account_number, "123");
    EXPECT_TRUE(logs.records().empty());
}

class Loading : public invoices_test::InvoiceDb {};

TEST_F(Loading, FullInvoiceWithOrderedChildren) {
    add_company(2);
    // Contractor 3 has no company and can be seen from company 1. Contractor 4 belongs to company
    // 2, which is why that company is added first.
    sql("INSERT INTO contractors (id, name, nip, company_id) VALUES (3, 'Wspólny', '3333333333', NULL), (4, 'Obcy', "
        "'4444444444', 2)");
    auto id = insert({.number = "FV/10", .contractor_name = "Kupiec"});
    auto settlement_a = insert({.number = "R/1", .type = "SETTLEMENT"});
    auto settlement_b = insert({.number = "R/2", .type = "SETTLEMENT"});
    // In the format string {0} is the invoice, {1} is R/1 and {2} is R/2. The children are
    // inserted out of order on purpose; otherwise the order checks would pass even if the loader
    // did not sort.
    sql(fmt::format(R"(
        UPDATE invoices SET contractor_id = 3, xml_content = '<Faktura/>' WHERE id = {0};
        INSERT INTO invoice_line_items (invoice_id, line_number, is_before_correction, name, quantity, unit_net_price,
            net_amount, vat_rate, vat_amount, gross_amount) VALUES
            ({0}, 2, 0, 'L2 po', 1, 1, 1, '23', 0.23, 1.23), ({0}, 1, 0, 'L1 po', 1, 1, 1, '23', 0.23, 1.23),
            ({0}, 2, 1, 'L2 przed', 1, 1, 1, '23', 0.23, 1.23), ({0}, 1, 1, 'L1 przed', 1, 1, 1, '23', 0.23, 1.23);
        INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) VALUES
            ({0}, '8', 1, 0.08, 1.08), ({0}, '23', 1, 0.23, 1.23), ({0}, 'zw', 1, 0, 1);
        INSERT INTO invoice_payment_adjustments (invoice_id, kind, amount, reason, origin, display_order) VALUES
            ({0}, 'deduction', 1, 'd0', 'manual', 0), ({0}, 'charge', 5, 'c5', 'manual', 5),
            ({0}, 'charge', 1, 'c1', 'line_deposits', 1);
        INSERT INTO invoice_advance_links (settlement_invoice_id, advance_invoice_id, advance_vat_summary,
            advance_invoice_number, advance_net_total, advance_vat_total, advance_gross_total) VALUES
            ({2}, {0}, '[]', 'FV/10', 1, 0.23, 1.23), ({1}, {0}, '[]', 'FV/10', 1, 0.23, 1.23);
        INSERT INTO invoice_attachments (invoice_id, company_id, filename, original_name) VALUES ({0}, 1, 'a.pdf', 'A.pdf');
    )",
                    id, settlement_a, settlement_b));
    auto details = MUST(load_invoice_by_id(pool, 1, id));
    std::vector<std::string> lines;
    for (const auto& line : details.line_items) lines.push_back(line.name);
    EXPECT_EQ(lines, (std::vector<std::string>{"L1 przed", "L1 po", "L2 przed", "L2 po"}));
    std::vector<std::string> rates;
    for (const auto& row : details.vat_summary) rates.push_back(row.vat_rate);
    // This is text order, not numeric order: "23" comes before "8" because '2' sorts before '8',
    // and "zw" follows the digits.
    EXPECT_EQ(rates, (std::vector<std::string>{"23", "8", "zw"}));
    std::vector<std::string> reasons;
    for (const auto& item : details.payment_adjustments) reasons.push_back(item.reason);
    // Charges come before deductions, and display_order counts only within a kind. So c1 and c5
    // precede d0, although d0 has the lowest display_order, 0.
    EXPECT_EQ(reasons, (std::vector<std::string>{"c1", "c5", "d0"}));
    ASSERT_EQ(details.settlement_links.size(), 2u);
    // The R/2 link was inserted first and comes back first, so the links are not sorted by
    // settlement number.
    EXPECT_EQ(details.settlement_links[0].settlement_invoice_number, "R/2");
    EXPECT_EQ(details.settlement_links[1].settlement_invoice_number, "R/1");
    // The invoice is the advance side of both links. It therefore lists the settlements that use
    // it, but no advances of its own.
    EXPECT_TRUE(details.advance_links.empty());
    ASSERT_TRUE(details.contractor);
    // The contractor comes from the register through contractor_id, while the snapshot keeps the
    // name written on the invoice. The two names differ so that a mix-up would show.
    EXPECT_EQ(details.contractor->name, "Wspólny");
    EXPECT_EQ(details.contractor_snapshot->name, "Kupiec");
    EXPECT_EQ(details.xml_content, "<Faktura/>");
    ASSERT_EQ(details.attachments.size(), 1u);
    EXPECT_EQ(details.attachments[0].original_name, "A.pdf");

    // The reply keeps the record's key order and never carries the XML inside the invoice.
    const auto reply = records::to_compact(details);
    // Doubled braces are fmt's escape for a single one, so the expected text starts with
    // {"invoice":{"id": and then the number.
    EXPECT_TRUE(reply.starts_with(fmt::format(R"({{"invoice":{{"id":{},"ksef_number":null,)", id))) << reply;
    EXPECT_TRUE(reply.ends_with(R"("correction_links":[],"additional_subjects":[]})")) << reply;

    // The invoice now points at a contractor of company 2. The load still succeeds but leaves the
    // contractor out, so callers must accept an invoice whose contractor_id leads to no record.
    sql(fmt::format("UPDATE invoices SET contractor_id = 4, xml_content = NULL WHERE id = {}", id));
    details = MUST(load_invoice_by_id(pool, 1, id));
    EXPECT_EQ(details.contractor, std::nullopt);
    EXPECT_EQ(details.xml_content, std::nullopt);
}

TEST_F(Loading, InvoiceOfAnotherCompanyIsMissing) {
    add_company(2);
    auto other = insert({.number = "X/1", .company_id = 2});
    test_support::LogCapture logs;
    // One id exists in company 2 and the other exists nowhere. Both give the same text, so the
    // caller cannot learn from the reply whether another company holds that id.
    for (auto id : {other, other + 100}) {
        auto missing = load_invoice_by_id(pool, 1, id);
        ASSERT_FALSE(missing);
        const auto text = fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", id);
        EXPECT_EQ(missing.error().text(), text);
        EXPECT_TRUE(logs.contains(Level::Error, read_log_target, text));
    }
}

TEST_F(Loading, UnknownSettlementItemKindFails) {
    auto id = insert({.number = "FV/11"});
    // Lifts CHECK constraints for one insert so that an unknown kind can reach the loader. One
    // such row fails the whole load instead of being skipped, so a settlement is not shown with an
    // item left out.
    sql(fmt::format("PRAGMA ignore_check_constraints = ON; INSERT INTO invoice_payment_adjustments (invoice_id, kind, "
                    "amount, reason, origin, display_order) VALUES ({}, 'bonus', 1, 'x', 'manual', 0); PRAGMA "
                    "ignore_check_constraints = OFF",
                    id));
    auto failed = load_invoice_by_id(pool, 1, id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Nieznany rodzaj pozycji rozliczenia: 'bonus'. Dozwolone: charge, deduction");
}

TEST(InvoiceMappings, StoredRecordsBackIntoPayloads) {
    db::models::InvoiceLineItem line;
    line.id = 9;
    line.line_number = 3;
    line.name = "Usługa";
    line.quantity = 2;
    line.unit_net_price = 10;
    line.net_amount = 20;
    line.vat_rate = "23";
    line.calc_mode = "w_stu";
    line.is_before_correction = true;
    // The payload drops what belongs to the stored row, such as id, line_number and the computed
    // amounts, and keeps what a user would enter. Unset optional fields stay in the JSON as null.
    auto payloads = db::models::invoice_lines_to_line_payloads({line});
    ASSERT_EQ(payloads.size(), 1u);
    // Comparing the full text fixes the key order too. The quantity 2 is written as 2.0 because
    // the field is a floating-point number.
    EXPECT_EQ(records::to_compact(payloads[0]),
              R"({"name":"Usługa","pkwiu":null,"gtu_code":null,"unit":null,"quantity":2.0,"unit_net_price":10.0,)"
              R"("calc_mode":"w_stu","unit_gross_price":null,"vat_rate":"23","discount_percent":null,"cn_code":null,)"
              R"("description":null,"vat_exemption_reason_type":null,"vat_exemption_reason":null,)"
              R"("deposit_per_unit":null,"is_before_correction":true})");

    db::models::BankAccountSnapshot account;
    account.kind = "other";
    account.account_name = "Gotówka";
    account.identifier = "kasa";
    // A snapshot copies account details but does not refer to a register account, so the payload's
    // bank_account_id stays unset while the identifier is carried over.
    auto accounts = db::models::bank_snapshots_to_payloads({account});
    EXPECT_EQ(accounts[0].bank_account_id, std::nullopt);
    EXPECT_EQ(accounts[0].identifier, "kasa");

    db::models::AdditionalSubject subject;
    subject.id = 4;
    subject.contractor_id = 7;
    subject.name = "Odbiorca";
    subject.rola = 2;
    subject.sort_order = 5;
    auto subjects = db::models::additional_subjects_to_payloads({subject});
    EXPECT_EQ(subjects[0].contractor_id, 7);
    EXPECT_EQ(subjects[0].rola, 2);

    // No pairs give an empty JSON array rather than null, so a reader can parse the result in the
    // same way with or without entries.
    EXPECT_EQ(db::models::key_value_pairs_to_json({}), "[]");
    EXPECT_EQ(db::models::key_value_pairs_to_json({{"Uwagi", "a\"b"}, {"k", "ż"}}),
              R"([{"key":"Uwagi","value":"a\"b"},{"key":"k","value":"ż"}])");
}

TEST(InvoiceMappings, RegisterRowsIntoSnapshotsAndTemplateLines) {
    db::models::Contractor contractor;
    contractor.name = "Kupiec";
    contractor.tax_id_type = "NIP";
    contractor.tax_id_value = "5260250274";
    contractor.country_code = "PL";
    contractor.is_gv = true;
    auto snapshot = db::models::contractor_snapshot_from_row(contractor);
    EXPECT_EQ(snapshot.nip, "5260250274"); // normalised from the tax id
    EXPECT_TRUE(snapshot.is_gv);
    // The same contractor now has a nip but a VAT_EU type, and the snapshot leaves the nip out.
    // This is the rule that the invoice row mapper follows too.
    contractor.tax_id_type = "VAT_EU";
    contractor.nip = "5260250274";
    EXPECT_EQ(db::models::contractor_snapshot_from_row(contractor).nip, std::nullopt);

    struct Case {
        std::string kind;
        std::optional<std::string> description;
        bool send_name;
        std::optional<std::string> expected;
    };
    // For an "other" account the text comes from the description, and send_name has no effect:
    // "Kasa w biurze" goes through with the flag off. For a "bank" account the description is
    // ignored, and the flag decides between the account name and nothing.
    const Case cases[] = {
        {"other", "", true, std::nullopt},
        {"other", "Kasa w biurze", false, "Kasa w biurze"},
        {"bank", "opis", true, "Konto firmowe"},
        {"bank", "opis", false, std::nullopt},
    };
    for (const auto& c : cases) {
        db::models::BankAccount account;
        account.kind = c.kind;
        account.account_name = "Konto firmowe";
        account.description = c.description;
        account.send_opis_rachunku = c.send_name;
        account.swift = "";
        auto s = db::models::bank_account_snapshot_from_row(account);
        // Printing the kind and the flag shows which table row failed, since the loop runs through
        // them all in one test.
        EXPECT_EQ(s.opis_rachunku, c.expected) << c.kind << c.send_name;
        EXPECT_EQ(s.account_number, std::nullopt);
        EXPECT_EQ(s.swift, std::nullopt);
        EXPECT_EQ(s.currency_code, std::nullopt);
    }

    db::models::TemplateLineItem line;
    line.name = "Abonament";
    line.quantity = 1;
    line.deposit_per_unit = 0.5;
    // The line sets neither calc_mode nor a gross price, and the payload has "od_stu" and no gross
    // price. A template has no state before a correction, so that field stays unset, whereas an
    // invoice line passes its flag on.
    auto lines = db::models::template_lines_to_line_payloads({line});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].calc_mode, "od_stu");
    EXPECT_EQ(lines[0].deposit_per_unit, 0.5);
    EXPECT_EQ(lines[0].unit_gross_price, std::nullopt);
    EXPECT_EQ(lines[0].is_before_correction, std::nullopt);
}

} // namespace
