// The FA(3) document commands on a real database: generating and storing,
// the refusals in their order, another company's invoice, and reading what
// was stored; and the fixed binding of the buyer columns.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/invoices/documents.hpp"
#include "core_fixture.hpp"
#include "db/models/party_address.hpp"

namespace invoices_test {
namespace {

using nlohmann::ordered_json;

class Documents : public InvoiceDb {
  protected:
    Documents() {
        today_is(2026, 3, 15); // FA(3) documents are created from September 2025 on
        sql("UPDATE company_config SET street = 'Długa', building_number = '5', postal_code = '00-001', "
            "city = 'Warszawa' WHERE id = 1");
    }

    // An invoice with a buyer, one line and its VAT summary.
    std::int64_t invoice(std::string status, std::string kind = "invoice", std::int64_t company = 1,
                         bool with_buyer = true) {
        Row row;
        row.number = fmt::format("FV/{}", ++count_);
        row.status = std::move(status);
        row.kind = std::move(kind);
        row.company_id = company;
        row.gross_total = 123;
        if (with_buyer) {
            row.contractor_name = "Odbiorca S.A.";
            row.contractor_nip = "1234563218";
        }
        auto id = insert(row);
        sql(fmt::format("UPDATE invoices SET contractor_tax_id_type = 'NIP', contractor_building_number = '7', "
                        "contractor_postal_code = '30-001', contractor_city = 'Kraków', "
                        "contractor_country_code = 'PL' WHERE id = {0} AND contractor_name IS NOT NULL;"
                        "INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, "
                        "net_amount, vat_rate, vat_amount, gross_amount, pkwiu, gtu_code, cn_code) "
                        "VALUES ({0}, 1, 'Usługa', 1, 100, 100, '23', 23, 123, NULL, NULL, NULL);"
                        "INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
                        "VALUES ({0}, '23', 100, 23, 123);",
                        id));
        return id;
    }

    std::optional<std::string> stored(std::int64_t id) {
        return scalar<std::optional<std::string>>(fmt::format("SELECT xml_content FROM invoices WHERE id = {}", id));
    }

    int count_ = 0;
};

TEST_F(Documents, GeneratesStoresAndReadsBack) {
    auto id = invoice("draft");
    EXPECT_EQ(call("get_xml_content", {{"id", id}}), ordered_json(nullptr)); // never generated

    auto first = call("generate_invoice_xml", {{"id", id}});
    ASSERT_TRUE(first.is_string()) << first.dump();
    EXPECT_NE(first.get<std::string>().find("<DataWytworzeniaFa>2026-03-15T12:00:00Z</DataWytworzeniaFa>"),
              std::string::npos);
    EXPECT_NE(first.get<std::string>().find("<P_2>FV/1</P_2>"), std::string::npos);
    EXPECT_EQ(stored(id), first.get<std::string>());
    EXPECT_EQ(call("get_xml_content", {{"id", id}}), first);

    // A second generation stores the new document with its own creation time.
    clock.advance(std::chrono::seconds(90));
    auto second = call("generate_invoice_xml", {{"id", id}});
    ASSERT_TRUE(second.is_string());
    EXPECT_NE(second.get<std::string>().find("<DataWytworzeniaFa>2026-03-15T12:01:30Z</DataWytworzeniaFa>"),
              std::string::npos);
    EXPECT_EQ(stored(id), second.get<std::string>());

    // After the send, generation is refused while the stored copy stays readable.
    sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted' WHERE id = {}", id));
    EXPECT_EQ(call("generate_invoice_xml", {{"id", id}}),
              "Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone");
    EXPECT_EQ(call("get_xml_content", {{"id", id}}), second);
}

TEST_F(Documents, GeneratesFromEveryEditableStatus) {
    for (const char* status : {"draft", "ready_to_send", "rejected"}) {
        auto result = call("generate_invoice_xml", {{"id", invoice(status)}});
        EXPECT_TRUE(result.is_string()) << status << ": " << result.dump();
    }
    for (const char* status : {"local", "sending", "pending", "accepted", "synced"})
        EXPECT_EQ(call("generate_invoice_xml", {{"id", invoice(status)}}),
                  "Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone")
            << status;
}

TEST_F(Documents, RefusalsInOrder) {
    const std::string proforma =
        "Pro-forma nie jest fakturą ustrukturyzowaną, więc nie ma dla niej XML-a w formacie FA(3). Użyj akcji "
        "\"Otrzymano wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.";
    EXPECT_EQ(call("generate_invoice_xml", {{"id", invoice("accepted", "proforma")}}), proforma);
    EXPECT_EQ(call("generate_invoice_xml", {{"id", invoice("accepted", "invoice", 1, false)}}),
              "Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone");
    EXPECT_EQ(call("generate_invoice_xml", {{"id", invoice("draft", "invoice", 1, false)}}),
              "Faktura musi mieć przypisanego kontrahenta, aby wygenerować XML");

    // A writer refusal keeps the document generated earlier.
    auto id = invoice("draft");
    ASSERT_TRUE(call("generate_invoice_xml", {{"id", id}}).is_string());
    auto before = stored(id);
    sql("UPDATE company_config SET city = '', building_number = '' WHERE id = 1");
    EXPECT_EQ(call("generate_invoice_xml", {{"id", id}}),
              "Dane firmy mają niekompletny adres. Brakuje: numer budynku, miasto. Uzupełnij adres w Ustawieniach, w "
              "danych firmy.");
    EXPECT_EQ(stored(id), before);
}

TEST_F(Documents, SchemaRefusalStoresNothing) {
    auto id = invoice("draft");
    ASSERT_TRUE(call("generate_invoice_xml", {{"id", id}}).is_string());
    auto before = stored(id);
    // A date no calendar has, stored by an older version.
    sql(fmt::format("UPDATE invoices SET issue_date = '2025-02-30' WHERE id = {}", id));
    EXPECT_EQ(call("generate_invoice_xml", {{"id", id}}),
              "Dokument XML jest niezgodny ze schematem FA(3): wiersz 35: Element "
              "'{http://crd.gov.pl/wzor/2025/06/25/13775/}P_1': '2025-02-30' is not a valid value of the atomic type "
              "'{http://crd.gov.pl/wzor/2025/06/25/13775/}TDataT'.; wiersz 37: Element "
              "'{http://crd.gov.pl/wzor/2025/06/25/13775/}P_6': '2025-02-30' is not a valid value of the atomic type "
              "'{http://crd.gov.pl/wzor/2025/06/25/13775/}TDataT'.");
    EXPECT_EQ(stored(id), before);
}

TEST_F(Documents, AnotherCompanysInvoice) {
    add_company(2);
    auto foreign = invoice("draft", "invoice", 2);
    EXPECT_EQ(call("generate_invoice_xml", {{"id", foreign}}),
              fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", foreign));
    EXPECT_EQ(stored(foreign), std::nullopt);
    EXPECT_EQ(call("get_xml_content", {{"id", foreign}}), fmt::format("Faktura o id {} nie istnieje", foreign));
    EXPECT_EQ(call("get_xml_content", {{"id", 999}}), "Faktura o id 999 nie istnieje");
}

TEST_F(Documents, UnreadableStoredContent) {
    auto id = invoice("draft");
    sql(fmt::format("UPDATE invoices SET xml_content = X'3C3F786D6C' WHERE id = {}", id)); // a BLOB, not text
    EXPECT_EQ(call("get_xml_content", {{"id", id}}),
              fmt::format("Błąd deserializacji xml_content dla faktury {}: error occurred while decoding column "
                          "\"xml_content\": mismatched types; expected SQL type `TEXT`, found `BLOB`",
                          id));
}

TEST_F(Documents, CompanyLoaderNamesTheFailure) {
    auto missing = app_lib::commands::invoices::load_company_for_documents(pool, 77);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "Nie udało się załadować konfiguracji firmy: no rows returned by a query that expected to return at "
              "least one row");
}

TEST_F(Documents, BuyerColumnsBindInOneBlock) {
    auto connection = MUST(pool->acquire());
    MUST(connection->execute_batch("CREATE TEMP TABLE buyer (lead, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, "
                                   "c13, c14, c15)"));
    auto insert_row = [&](const std::optional<app_lib::db::models::ContractorSnapshot>& snapshot) {
        auto statement = MUST(connection->prepare("INSERT INTO buyer VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                                  "?, ?)"));
        MUST(statement.bind(1, "lead"));
        MUST(app_lib::db::models::bind_contractor_snapshot(statement, 2, snapshot));
        while (MUST(statement.step())) {
        }
    };
    auto row_text = [&] {
        return MUST(connection->query_scalar<std::string>(
            "SELECT quote(c1) || ',' || quote(c2) || ',' || quote(c3) || ',' || quote(c4) || ',' || quote(c5) || ',' "
            "|| quote(c6) || ',' || quote(c7) || ',' || quote(c8) || ',' || quote(c9) || ',' || quote(c10) || ',' || "
            "quote(c11) || ',' || quote(c12) || ',' || quote(c13) || ',' || quote(c14) || ',' || quote(c15) "
            "FROM buyer ORDER BY rowid DESC LIMIT 1"));
    };
    insert_row(std::nullopt);
    EXPECT_EQ(row_text(), "NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,0,0,NULL,NULL");

    app_lib::db::models::ContractorSnapshot s;
    s.name = "Kupiec";
    s.nip = "1234563218";
    s.tax_id_type = "NIP";
    s.tax_id_value = "1234563218";
    s.street = "Krótka";
    s.building_number = "7";
    s.apartment_number = "2";
    s.postal_code = "30-001";
    s.city = "Kraków";
    s.country_code = "PL";
    s.is_gv = true;
    s.address_line2 = "L2";
    insert_row(s);
    EXPECT_EQ(row_text(), "'Kupiec',NULL,'1234563218','NIP','1234563218','Krótka','7','2','30-001','Kraków','PL',0,1,"
                          "NULL,'L2'");
}

} // namespace
} // namespace invoices_test
