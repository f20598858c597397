// The document commands on a real database: the FA(3) document generated and
// stored, the refusals in their order, another company's invoice, and reading
// what was stored; the fixed binding of the buyer columns; and the invoice
// PDF with what it gathers from the database (the stored document its
// OFFLINE code hashes, the offline certificate, the logo, the company).
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "companies/company_logos.hpp"
#include "core_fixture.hpp"
#include "crypto/primitives.hpp"
#include "crypto/token_crypto.hpp"
#include "db/models/party_address.hpp"
#include "invoice_pdf/pdf_keys.hpp"
#include "invoice_pdf/pdf_reader.hpp"
#include "invoice_pdf/qr_image.hpp"
#include "invoices/documents.hpp"
#include "invoices/store.hpp"
#include "ksef/offline_certificate.hpp"
#include "ksef/send_preflight.hpp"
#include "support/log_capture.hpp"
#include "support/logo_fixtures.hpp"

namespace invoices_test {
namespace {

using app_lib::invoice_pdf::PdfLanguage;
using nlohmann::ordered_json;
namespace docs = app_lib::invoices;

// Base for the document tests and, through PdfDocuments, for the PDF tests. GoogleTest builds a
// new fixture object for every test, so each one starts with the clock, company address and
// numbering set here.
class Documents : public InvoiceDb {
  protected:
    Documents() {
        // Creation times in the documents come from this clock, which is why the tests can expect
        // exact values such as 2026-03-15T12:00:00Z.
        today_is(2026, 3, 15); // FA(3) documents are created from September 2025 on
        // Generation refuses a company whose address is incomplete, so every test needs these
        // columns filled; RefusalsInOrder empties two of them to get that refusal.
        sql("UPDATE company_config SET street = 'Długa', building_number = '5', postal_code = '00-001', "
            "city = 'Warszawa' WHERE id = 1");
    }

    // An invoice with a buyer, one line and its VAT summary.
    std::int64_t invoice(std::string status, std::string kind = "invoice", std::int64_t company = 1,
                         bool with_buyer = true) {
        // Builds a row whose amounts agree throughout: one line of 100 net and 23 VAT, the same
        // figures in the VAT summary, and 123 gross on the invoice. Changing one of them means
        // changing all three places.
        Row row;
        // The counter is raised before use, so the first invoice of a test is FV/1, the number
        // that several tests expect in documents and file names.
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
        // The buyer's address goes in by a separate UPDATE that skips a row without a contractor
        // name, so an invoice made with with_buyer = false gets no stray address. The id fills {0}
        // in all three statements.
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

    // Reads the column directly and not through get_xml_content, so a test can tell what is in the
    // database from what a command answers. A NULL column comes back as nullopt.
    std::optional<std::string> stored(std::int64_t id) {
        return scalar<std::optional<std::string>>(fmt::format("SELECT xml_content FROM invoices WHERE id = {}", id));
    }

    int count_ = 0;
};

TEST_F(Documents, GeneratesStoresAndReadsBack) {
    auto id = invoice("draft");
    // An invoice that exists but has no document answers JSON null, which is different from the
    // error text given for an id that is not found.
    EXPECT_EQ(call("get_xml_content", {{"id", id}}), ordered_json(nullptr)); // never generated

    auto first = call("generate_invoice_xml", {{"id", id}});
    ASSERT_TRUE(first.is_string()) << first.dump();
    // A refusal also arrives as a string, so the content has to be looked at: the creation time
    // comes from the test clock and P_2 holds the invoice number.
    EXPECT_NE(first.get<std::string>().find("<DataWytworzeniaFa>2026-03-15T12:00:00Z</DataWytworzeniaFa>"),
              std::string::npos);
    EXPECT_NE(first.get<std::string>().find("<P_2>FV/1</P_2>"), std::string::npos);
    EXPECT_EQ(stored(id), first.get<std::string>());
    EXPECT_EQ(call("get_xml_content", {{"id", id}}), first);

    // A second generation stores the new document with its own creation time.
    clock.advance(std::chrono::seconds(90));
    // The clock moved by 90 seconds, from 12:00:00 to 12:01:30. The new time in the document shows
    // that a draft is built again and not served from its stored copy.
    auto second = call("generate_invoice_xml", {{"id", id}});
    ASSERT_TRUE(second.is_string());
    EXPECT_NE(second.get<std::string>().find("<DataWytworzeniaFa>2026-03-15T12:01:30Z</DataWytworzeniaFa>"),
              std::string::npos);
    EXPECT_EQ(stored(id), second.get<std::string>());

    // After the send, generation is refused while the stored copy stays readable.
    sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted' WHERE id = {}", id));
    EXPECT_EQ(call("generate_invoice_xml", {{"id", id}}),
              "Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone");
    // The comparison is with the second document, so the refused call neither cleared nor replaced
    // it.
    EXPECT_EQ(call("get_xml_content", {{"id", id}}), second);
}

TEST_F(Documents, GeneratesFromEveryEditableStatus) {
    // Each status gets an invoice of its own, so a document stored in one round cannot affect the
    // next. Together the two loops cover three statuses that may generate and five that may not.
    for (const char* status : {"draft", "ready_to_send", "rejected"}) {
        auto result = call("generate_invoice_xml", {{"id", invoice(status)}});
        EXPECT_TRUE(result.is_string()) << status << ": " << result.dump();
    }
    for (const char* status : {"local", "sending", "pending", "accepted", "synced"})
        EXPECT_EQ(call("generate_invoice_xml", {{"id", invoice(status)}}),
                  "Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone")
            << status;
}

// An invoice waiting to be sent keeps the document it was finalised with:
// generating answers that one byte for byte and writes nothing, and one
// without a stored document gets the one its send will build, unstored.
TEST_F(Documents, AnInvoiceWaitingToBeSentKeepsItsDocument) {
    // The document is generated while the invoice is a draft, and the status is then changed by
    // plain SQL. That leaves a waiting invoice with a stored document, next to a second one that
    // never had any.
    const auto id = invoice("draft");
    const auto finalised = call("generate_invoice_xml", {{"id", id}});
    ASSERT_TRUE(finalised.is_string()) << finalised.dump();
    const auto unstored = invoice("ready_to_send");
    sql(fmt::format("UPDATE invoices SET ksef_status = 'ready_to_send' WHERE id = {}", id));
    // The trigger aborts every UPDATE of the table, even one that would write identical bytes, so
    // a write would show up as an error in the reply. It has to come after the setup, which
    // updates rows itself.
    sql("CREATE TRIGGER kept BEFORE UPDATE ON invoices BEGIN SELECT RAISE(ABORT, 'the row was written'); END");
    // A document built now would carry a creation time two hours later, so equality with the
    // earlier reply proves that the stored one was returned.
    clock.advance(std::chrono::hours(2));
    EXPECT_EQ(call("generate_invoice_xml", {{"id", id}}), finalised);
    EXPECT_EQ(stored(id), finalised.get<std::string>());
    // The trigger is still in place, so this reply also shows that building the document for a
    // waiting invoice does not try to store it.
    const auto built = call("generate_invoice_xml", {{"id", unstored}});
    ASSERT_TRUE(built.is_string()) << built.dump();
    EXPECT_EQ(call("generate_invoice_xml", {{"id", unstored}}), built);
    EXPECT_EQ(stored(unstored), std::nullopt);
}

// A document is stored only while the invoice is in the status it was built for.
TEST_F(Documents, ADocumentIsStoredOnlyUnderTheStatusItWasBuiltFor) {
    const auto id = invoice("ready_to_send");
    sql(fmt::format("UPDATE invoices SET xml_content = '<finalised/>' WHERE id = {}", id));
    auto connection = MUST(pool->acquire());
    using app_lib::db::KsefStatus;
    // The result is the number of rows changed. The row is ready_to_send, so a document built for
    // a draft matches nothing and gives 0, and the stored text stays; the same call with the row's
    // real status gives 1. This covers a status that changes between building and storing.
    EXPECT_EQ(MUST(docs::store::store_xml_content(*connection, id, 1, KsefStatus::Draft, "<rebuilt/>")), 0);
    EXPECT_EQ(stored(id), "<finalised/>");
    EXPECT_EQ(MUST(docs::store::store_xml_content(*connection, id, 1, KsefStatus::ReadyToSend, "<rebuilt/>")), 1);
    EXPECT_EQ(stored(id), "<rebuilt/>");
}

// Every refused invoice breaks the rule under test and, where possible, a later one too, so the
// text that comes back shows which check runs first.
TEST_F(Documents, RefusalsInOrder) {
    const std::string proforma =
        "Pro-forma nie jest fakturą ustrukturyzowaną, więc nie ma dla niej XML-a w formacie FA(3). Użyj akcji "
        "\"Otrzymano wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.";
    // This pro-forma is also in a status that forbids generation. Getting the pro-forma text shows
    // that the kind is checked before the status.
    EXPECT_EQ(call("generate_invoice_xml", {{"id", invoice("accepted", "proforma")}}), proforma);
    // Accepted and without a buyer: the status is reported first. The draft in the next check
    // passes the status and so reaches the buyer refusal.
    EXPECT_EQ(call("generate_invoice_xml", {{"id", invoice("accepted", "invoice", 1, false)}}),
              "Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone");
    EXPECT_EQ(call("generate_invoice_xml", {{"id", invoice("draft", "invoice", 1, false)}}),
              "Faktura musi mieć przypisanego kontrahenta, aby wygenerować XML");

    // A writer refusal keeps the document generated earlier.
    auto id = invoice("draft");
    ASSERT_TRUE(call("generate_invoice_xml", {{"id", id}}).is_string());
    auto before = stored(id);
    sql("UPDATE company_config SET city = '', building_number = '' WHERE id = 1");
    // The message lists the missing parts in address order, building number before city, although
    // the UPDATE names them the other way round.
    EXPECT_EQ(call("generate_invoice_xml", {{"id", id}}),
              "Dane firmy mają niekompletny adres. Brakuje: numer budynku, miasto. Uzupełnij adres w Ustawieniach, w "
              "danych firmy.");
    // The refusal comes before anything is written, so the document generated with the full
    // address is still there.
    EXPECT_EQ(stored(id), before);
}

TEST_F(Documents, SchemaRefusalStoresNothing) {
    auto id = invoice("draft");
    ASSERT_TRUE(call("generate_invoice_xml", {{"id", id}}).is_string());
    auto before = stored(id);
    // A date no calendar has, stored by an older version.
    sql(fmt::format("UPDATE invoices SET issue_date = '2025-02-30' WHERE id = {}", id));
    // The one bad date lands in two elements, P_1 and P_6, and both errors are reported in a
    // single message. The row numbers 35 and 37 are positions in the generated document, so a
    // change to the writer that adds or removes a line above them changes this text.
    EXPECT_EQ(call("generate_invoice_xml", {{"id", id}}),
              "Dokument XML jest niezgodny ze schematem FA(3): wiersz 35: Element "
              "'{http://crd.gov.pl/wzor/2025/06/25/13775/}P_1': '2025-02-30' is not a valid value of the atomic type "
              "'{http://crd.gov.pl/wzor/2025/06/25/13775/}TDataT'.; wiersz 37: Element "
              "'{http://crd.gov.pl/wzor/2025/06/25/13775/}P_6': '2025-02-30' is not a valid value of the atomic type "
              "'{http://crd.gov.pl/wzor/2025/06/25/13775/}TDataT'.");
    // Validation happens before storing, so a document that fails the schema never replaces the
    // earlier one.
    EXPECT_EQ(stored(id), before);
}

TEST_F(Documents, AnotherCompanysInvoice) {
    // Company 2 has to exist so that the invoice is a real row with a real owner, and the refusal
    // is about ownership and not about a missing record.
    add_company(2);
    auto foreign = invoice("draft", "invoice", 2);
    EXPECT_EQ(call("generate_invoice_xml", {{"id", foreign}}),
              fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", foreign));
    EXPECT_EQ(stored(foreign), std::nullopt);
    // Reading words its refusal differently from generating. It gives the same sentence for
    // another company's invoice as for id 999, which does not exist, so the answer does not reveal
    // which of the two it was.
    EXPECT_EQ(call("get_xml_content", {{"id", foreign}}), fmt::format("Faktura o id {} nie istnieje", foreign));
    EXPECT_EQ(call("get_xml_content", {{"id", 999}}), "Faktura o id 999 nie istnieje");
}

TEST_F(Documents, UnreadableStoredContent) {
    auto id = invoice("draft");
    // SQLite keeps a BLOB as a BLOB even in a TEXT column, so the wrong type really reaches the
    // reader, which must report it and not hand the bytes out as text.
    sql(fmt::format("UPDATE invoices SET xml_content = X'3C3F786D6C' WHERE id = {}", id)); // a BLOB, not text
    EXPECT_EQ(call("get_xml_content", {{"id", id}}),
              fmt::format("Błąd deserializacji xml_content dla faktury {}: error occurred while decoding column "
                          "\"xml_content\": mismatched types; expected SQL type `TEXT`, found `BLOB`",
                          id));
}

// Pins the order in which bind_contractor_snapshot fills its 15 parameters. Statements that bind
// the buyer this way depend on that order, so moving a field here means moving the column in each
// of them.
TEST_F(Documents, BuyerColumnsBindInOneBlock) {
    auto connection = MUST(pool->acquire());
    // The columns have no declared type, so SQLite stores each value as it was bound. A temporary
    // table is visible only to the connection that made it, so the inserts and the reads below
    // share this one.
    MUST(connection->execute_batch("CREATE TEMP TABLE buyer (lead, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, "
                                   "c13, c14, c15)"));
    // Parameter 1 is bound by hand and the block starts at 2, which fills parameters 2 to 16.
    // Starting past 1 shows that the offset is honoured and that the block stays within its 15
    // places.
    auto insert_row = [&](const std::optional<app_lib::db::models::ContractorSnapshot>& snapshot) {
        auto statement = MUST(connection->prepare("INSERT INTO buyer VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                                  "?, ?)"));
        MUST(statement.bind(1, "lead"));
        MUST(app_lib::db::models::bind_contractor_snapshot(statement, 2, snapshot));
        // An INSERT returns no rows, so the first step does the work and ends the loop.
        while (MUST(statement.step())) {
        }
    };
    auto row_text = [&] {
        // quote() keeps the types apart: NULL, the number 0 and the text '0' each print
        // differently. Ordering by rowid downwards picks the row inserted last.
        return MUST(connection->query_scalar<std::string>(
            "SELECT quote(c1) || ',' || quote(c2) || ',' || quote(c3) || ',' || quote(c4) || ',' || quote(c5) || ',' "
            "|| quote(c6) || ',' || quote(c7) || ',' || quote(c8) || ',' || quote(c9) || ',' || quote(c10) || ',' || "
            "quote(c11) || ',' || quote(c12) || ',' || quote(c13) || ',' || quote(c14) || ',' || quote(c15) "
            "FROM buyer ORDER BY rowid DESC LIMIT 1"));
    };
    insert_row(std::nullopt);
    // Without a buyer, c12 and c13 are still written as 0 while the other columns are NULL.
    EXPECT_EQ(row_text(), "NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,0,0,NULL,NULL");

    // Some fields are left unset on purpose: they must come out as NULL at c2 and c14 and as 0 at
    // c12, without shifting their neighbours. is_gv shows up as the 1 in c13 and address_line2 in
    // c15.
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

// ---- the invoice PDF

class PdfDocuments : public Documents {
  protected:
    // Runs after the Documents constructor, so the address is already in place. The NIP set here
    // is the one that the expected QR links contain.
    PdfDocuments() { sql("UPDATE company_config SET ksef_environment = 'test', nip = '5260250274' WHERE id = 1"); }

    // Calls the renderer directly and not through a command, so a test gets the PDF bytes or the
    // error itself without JSON and Base64 around them. The company is always 1.
    app_lib::Result<std::string> render(std::int64_t id, PdfLanguage language = PdfLanguage::Pl) {
        return docs::render_invoice_pdf(data_dir, pool, 1, id, language, app_lib::ksef::offline_certificates(pool));
    }

    // Either optional may be empty, which inserts NULL and makes an incomplete certificate. The
    // key is written exactly as given, so a caller that wants a usable one encrypts it first. The
    // default valid_to lies far ahead, so expiry plays no part unless a test asks for it.
    void offline_certificate(const std::optional<std::string>& serial, const std::optional<std::string>& stored_key,
                             const char* status = "active", const char* valid_to = "2999-01-01 00:00:00") {
        auto connection = MUST(pool->acquire());
        MUST(
            connection->execute("INSERT INTO ksef_certificates (company_id, certificate_type, serial_number, "
                                "private_key_encrypted, enrollment_status, valid_to) VALUES (1, 'offline', ?, ?, ?, ?)",
                                serial, stored_key, std::string(status), std::string(valid_to)));
    }

    std::vector<std::string> codes_of(const std::string& pdf) { return pdf_test::read_pdf(temp_.path(), pdf).codes; }

    // The document the send sends: built and stored by its own path when none is stored yet.
    std::string sent_document(std::int64_t id) {
        auto sent = app_lib::ksef::build_and_store_invoice_xml(pool, 1, id);
        // ASSERT macros work only in functions that return void, so a failure in this helper is
        // thrown and GoogleTest reports it as a failed test.
        if (!sent) throw std::runtime_error("build_and_store_invoice_xml: " + sent.error().error.text());
        return *sent;
    }
};

TEST_F(PdfDocuments, Base64OfTheDocumentInTheChosenLanguage) {
    const auto id = invoice("draft");
    // The command returns the PDF as Base64 text inside a JSON string, so it is decoded before its
    // pages can be read.
    const auto reply = call("generate_invoice_pdf", {{"id", id}, {"language", "en"}});
    ASSERT_TRUE(reply.is_string()) << reply.dump();
    const auto pdf = app_lib::crypto::base64_decode(reply.get<std::string>());
    ASSERT_TRUE(pdf);
    const auto read = pdf_test::read_pdf(temp_.path(), *pdf);
    ASSERT_EQ(read.pages.size(), 1u);
    // The draft notice appears in English, so the language argument reached the drawing.
    EXPECT_NE(read.pages[0].find("Draft — invoice has not been sent to KSeF"), std::string::npos);

    const auto refused = call("generate_invoice_pdf", {{"id", id}, {"language", "fr"}});
    ASSERT_TRUE(refused.is_string());
    EXPECT_EQ(refused, "Pole language: nieznana wartość \"fr\". Dozwolone: pl, en, de");
    // The last argument of call replaces the active company with none. The request itself is
    // valid, so the refusal can only be about the company.
    EXPECT_EQ(call("generate_invoice_pdf", {{"id", id}, {"language", "pl"}}, std::nullopt),
              "Brak aktywnej firmy. Utwórz firmę w ustawieniach.");
}

// A ready invoice stored without its document (finalised before finalising
// made it, or queued by a schedule): the PDF writes nothing and hashes the
// document its send will build, the same at every drawing; once the send
// has stored it, that document is hashed as it is.
TEST_F(PdfDocuments, OfflineCodeHashesTheDocumentTheSendSends) {
    const auto id = invoice("ready_to_send");
    // The whole test rests on starting without a stored document, so this is asserted and not
    // assumed.
    ASSERT_EQ(stored(id), std::nullopt);
    auto first = render(id);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(stored(id), std::nullopt);
    clock.advance(std::chrono::seconds(90)); // a document dated by the clock would differ in its creation time
    auto second = render(id);
    ASSERT_TRUE(second);
    EXPECT_EQ(stored(id), std::nullopt);

    // The send's document is made only now, after two PDFs were drawn and 90 seconds passed
    // between them. If their codes carry its hash, drawing and sending build the same bytes.
    const std::string document = sent_document(id);
    // The link is made of the seller's NIP, a date and the hash of the document, so a single
    // changed byte in the document gives another link.
    const std::string link =
        "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/10-03-2024/" + pdf_test::sha256_url(document);
    EXPECT_EQ(codes_of(*first), std::vector<std::string>{link});
    EXPECT_EQ(codes_of(*second), std::vector<std::string>{link});
    clock.advance(std::chrono::seconds(90));
    auto third = render(id);
    ASSERT_TRUE(third);
    // The third drawing comes after the send stored its document. Reading the same bytes back
    // shows that the drawing did not rebuild or overwrite it.
    EXPECT_EQ(stored(id), document);
    EXPECT_EQ(codes_of(*third), std::vector<std::string>{link});
}

// A finalised invoice is the document KSeF holds: after the company is
// renamed, given another NIP and moved, the PDF of the invoice still names
// the seller as its stored document does, in every state past the draft,
// and the document stays as it was; a draft follows the company as it is.
TEST_F(PdfDocuments, AFinalisedInvoiceNamesTheSellerItsDocumentNames) {
    const auto draft = invoice("draft");
    const auto finalised = invoice("draft");
    sql(fmt::format("UPDATE invoices SET payment_method = 'cash' WHERE id = {}", finalised));
    offline_certificate("0A1B", MUST(app_lib::crypto::encrypt_stored_secret(app_lib::crypto::base64_encode(
                                    pdf_test::make_key(pdf_test::KeyKind::P256).private_der))));
    // A refusal would come back as a string, so any other kind of reply counts as success.
    // Finalising is also what stores the document checked next.
    const auto reply = call("finalize_invoice", {{"invoiceId", finalised}});
    ASSERT_FALSE(reply.is_string()) << reply.dump();
    const auto document = stored(finalised);
    ASSERT_TRUE(document);
    // Makes sure that the document names the old company; without this the checks after the move
    // could pass for the wrong reason.
    ASSERT_NE(document->find("<Nazwa>Firma 1</Nazwa>"), std::string::npos);
    // Name, NIP and address all change, so each old value on the PDF has a new one that must not
    // appear beside it.
    sql("UPDATE company_config SET company_name = 'Przeniesiona sp. z o.o.', nip = '7251801126', street = 'Portowa', "
        "building_number = '9', postal_code = '80-001', city = 'Gdańsk' WHERE id = 1");
    const auto text_of = [&](std::int64_t id) {
        auto pdf = render(id);
        // The lambda returns text, so it cannot use ASSERT; a failed rendering is thrown instead.
        if (!pdf) throw std::runtime_error("render: " + pdf.error().text());
        return pdf_test::read_pdf_band(temp_.path(), *pdf, 0, 29.7).at(0);
    };
    const auto has = [](const std::string& text, std::string_view part) {
        return text.find(part) != std::string::npos;
    };
    // One invoice with one stored document is taken through all five statuses by SQL, so the
    // status is the only thing that differs between the drawings.
    for (const char* status : {"ready_to_send", "sending", "pending", "accepted", "rejected"}) {
        sql(fmt::format("UPDATE invoices SET ksef_status = '{}' WHERE id = {}", status, finalised));
        const auto text = text_of(finalised);
        EXPECT_TRUE(has(text, "Firma 1") && has(text, "NIP: 5260250274") && has(text, "Długa 5") &&
                    has(text, "00-001 Warszawa"))
            << status << "\n"
            << text;
        // Checked apart from the presence of the old values, because a PDF that mixed both sellers
        // would pass the first check.
        EXPECT_FALSE(has(text, "Przeniesiona") || has(text, "7251801126") || has(text, "Gdańsk")) << status;
    }
    EXPECT_EQ(stored(finalised), document);

    // The draft was created before the company moved and was never finalised, so it must show the
    // opposite: the new details and none of the old.
    const auto text = text_of(draft);
    EXPECT_TRUE(has(text, "Przeniesiona sp. z o.o.") && has(text, "NIP: 7251801126") && has(text, "Portowa 9") &&
                has(text, "80-001 Gdańsk"))
        << text;
    EXPECT_FALSE(has(text, "Firma 1") || has(text, "5260250274") || has(text, "Długa")) << text;
}

// The codes of a ready invoice hash its stored document, so they name the
// seller NIP that document states: after the company's NIP changed, a link
// naming the new one would not verify. The certificate still acts in the
// company's context as it is today.
TEST_F(PdfDocuments, AReadyInvoicesCodesNameTheSellerOfItsDocument) {
    const auto key = pdf_test::make_key(pdf_test::KeyKind::P256);
    offline_certificate("0A1B",
                        MUST(app_lib::crypto::encrypt_stored_secret(app_lib::crypto::base64_encode(key.private_der))));
    const auto id = invoice("ready_to_send");
    // The document must be made before the NIP changes in the next statement. Built afterwards, it
    // would name the new NIP and the two would no longer differ.
    const std::string hash = pdf_test::sha256_url(sent_document(id));
    sql("UPDATE company_config SET nip = '7251801126' WHERE id = 1");
    auto pdf = render(id);
    ASSERT_TRUE(pdf) << pdf.error().text();
    const auto codes = codes_of(*pdf);
    ASSERT_EQ(codes.size(), 2u);
    // The path holds two NIPs: first the company's current one, 7251801126, as the context of the
    // certificate, then the seller's from the document, 5260250274. After them come the
    // certificate's serial number and the document's hash.
    const std::string signed_part = "qr-test.ksef.mf.gov.pl/certificate/Nip/7251801126/5260250274/0A1B/" + hash;
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The
    // signature that follows is not compared, only verified below.
    ASSERT_EQ(codes[0].rfind("https://" + signed_part + "/", 0), 0u) << codes[0];
    EXPECT_TRUE(pdf_test::verify(key, signed_part, codes[0].substr(9 + signed_part.size())));
    EXPECT_EQ(codes[1], "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/10-03-2024/" + hash);
}

// A ready invoice whose document cannot be made has no code to print: the PDF says so instead of leaving it out.
TEST_F(PdfDocuments, NoDocumentNoPdfOfAReadyInvoice) {
    const auto id = invoice("ready_to_send");
    sql("UPDATE company_config SET nip = '526-025-02-74' WHERE id = 1"); // stored as typed, before NIPs were checked
    auto refused = render(id);
    ASSERT_FALSE(refused);
    // Only the beginning is compared, since the rest is the schema's own description of the bad
    // value.
    EXPECT_TRUE(refused.error().text().starts_with("Nie można przygotować PDF z kodem QR KSeF, bo nie powstaje "
                                                   "dokument FA(3) faktury: Dokument XML jest niezgodny ze schematem "
                                                   "FA(3): "))
        << refused.error().text();
    EXPECT_EQ(stored(id), std::nullopt);
    // The company still has the malformed NIP here, so it is the missing need for a code, and not
    // a repaired setting, that lets the draft through.
    EXPECT_TRUE(render(invoice("draft"))); // a draft carries no code and is printed
}

// Both codes name the host of the environment whose database keeps the
// invoice, whatever the company's column says (a company created in the
// test environment before creation stored its environment says production).
TEST_F(PdfDocuments, OfflineCertificateOfTheCompany) {
    // The column is set against the expected result on purpose: it says production, while both
    // links below must name the qr-test host.
    sql("UPDATE company_config SET ksef_environment = 'production' WHERE id = 1");
    const auto id = invoice("ready_to_send");
    const auto key = pdf_test::make_key(pdf_test::KeyKind::P256);
    offline_certificate("0A1B",
                        MUST(app_lib::crypto::encrypt_stored_secret(app_lib::crypto::base64_encode(key.private_der))));
    auto pdf = render(id);
    ASSERT_TRUE(pdf) << pdf.error().text();
    const auto codes = codes_of(*pdf);
    ASSERT_EQ(codes.size(), 2u);
    // Rendering stored nothing, so the document is built here for the first time. Its hash still
    // matches the one already printed in the codes.
    const std::string hash = pdf_test::sha256_url(sent_document(id));
    // Context and seller are the same company here, so its NIP stands in both places.
    const std::string signed_part = "qr-test.ksef.mf.gov.pl/certificate/Nip/5260250274/5260250274/0A1B/" + hash;
    ASSERT_EQ(codes[0].rfind("https://" + signed_part + "/", 0), 0u) << codes[0];
    EXPECT_TRUE(pdf_test::verify(key, signed_part, codes[0].substr(9 + signed_part.size())));
    EXPECT_EQ(codes[1], "https://qr-test.ksef.mf.gov.pl/invoice/5260250274/10-03-2024/" + hash);
}

TEST_F(PdfDocuments, UnusableCertificatesAreLeftOut) {
    // One certificate that cannot be used, with the log line it must cause. A null log means that
    // the certificate is passed over in silence.
    struct Case {
        const char* name;
        std::optional<std::string> serial;
        std::optional<std::string> key;
        const char* status;
        const char* log; // the ERROR line, or nothing
    };
    const std::string good_key = app_lib::crypto::base64_encode(pdf_test::make_key(pdf_test::KeyKind::Rsa).private_der);
    // The revoked certificate is not reported, while the other three are active but broken and
    // each log an error. Offset 3 in the Base64 message is the space in "not base64!!", and the
    // length of 3 in the last one comes from AAAA, since four Base64 characters decode to three
    // bytes.
    const Case cases[] = {
        {"revoked", "1", good_key, "revoked", nullptr},
        {"no serial", std::nullopt, good_key, "active",
         "Company 1: offline certificate has no serial number or private key"},
        {"not base64", "1", MUST(app_lib::crypto::encrypt_stored_secret("not base64!!")), "active",
         "Company 1: offline certificate private key is not valid Base64: invalid symbol at offset 3"},
        {"not decryptable", "1", "enc1:AAAA:BBBB", "active",
         "Company 1: failed to decrypt offline certificate private key: zapisany sekret jest uszkodzony: wektor IV ma "
         "długość 3 zamiast 16 bajtów"},
    };
    for (const auto& c : cases) {
        // Each case must see only its own certificate, or one left from an earlier round could
        // decide the result.
        sql("DELETE FROM ksef_certificates");
        offline_certificate(c.serial, c.key, c.status);
        const auto id = invoice("ready_to_send");
        // A new capture for every case, opened just before the drawing, so a line logged in an
        // earlier round cannot satisfy this one.
        test_support::LogCapture logs;
        auto pdf = render(id);
        ASSERT_TRUE(pdf) << c.name;
        // A bad certificate costs only its own code; the PDF is still made and keeps the code that
        // hashes the document.
        EXPECT_EQ(codes_of(*pdf).size(), 1u) << c.name; // the OFFLINE code alone
        if (c.log) {
            EXPECT_TRUE(logs.contains(app_lib::log::Level::Error, docs::documents_log_target, c.log)) << c.name;
        } else {
            EXPECT_FALSE(logs.any_message_contains("offline certificate")) << c.name;
        }
    }
}

TEST_F(PdfDocuments, CompanyLogo) {
    struct Case {
        const char* stored_name;
        const char* file; // written into "logos" when set
        bool logo;
        const char* log;
    };
    // Any valid PNG will do, and a QR image is one the program can draw itself. The same bytes go
    // into 1_logo.gif, so that refusal follows from the extension and not from the content.
    const auto png = *app_lib::invoice_pdf::qr_png("logo", app_lib::invoice_pdf::QrErrorLevel::M);
    const Case cases[] = {
        {"1_abcdef12.png", "1_abcdef12.png", true, nullptr},
        {"1_ABCDEF12.PNG", "1_ABCDEF12.PNG", true, nullptr},
        {"1_gone.svg", nullptr, false,
         "Company 1 logo_filename='1_gone.svg' not found on disk; generating PDF without logo"},
        {"1_logo.gif", "1_logo.gif", false,
         "Company 1 logo_filename='1_logo.gif' has unrecognized extension; generating PDF without logo"},
        {"../secret.png", nullptr, false,
         "Company 1 logo_filename='../secret.png' is not a plain file name; generating PDF without logo"},
    };
    std::filesystem::create_directories(data_dir / "logos");
    // This file sits exactly where ../secret.png leads from the logos directory. It exists and is
    // a valid image, so only the check of the name can keep it out.
    std::ofstream(data_dir / "secret.png", std::ios::binary) << png;
    for (const auto& c : cases) {
        if (c.file) std::ofstream(data_dir / "logos" / c.file, std::ios::binary) << png;
        // The name is set on the loaded company in memory; the database row is not changed, and
        // the loader works from the structure it is given.
        auto company = MUST(docs::load_company_and_bank_account(pool, 1, std::nullopt)).company;
        company.logo_filename = c.stored_name;
        test_support::LogCapture logs;
        const auto logo = docs::load_company_logo(company, data_dir);
        EXPECT_EQ(logo.has_value(), c.logo) << c.stored_name;
        if (logo) {
            EXPECT_EQ(logo->bytes, png);
        }
        if (c.log) {
            EXPECT_TRUE(logs.any_message_contains(c.log)) << c.stored_name;
        }
    }
    // A stored file past the bound of an upload is not read.
    test_support::write_file(data_dir / "logos" / "1_large.svg",
                             std::string(app_lib::companies::max_logo_file_bytes + 1, ' '));
    // The file is one byte longer than the upload limit, the smallest size that must be refused.
    // Its extension is a supported one, so the name alone would have let it through.
    auto company = MUST(docs::load_company_and_bank_account(pool, 1, std::nullopt)).company;
    company.logo_filename = "1_large.svg";
    test_support::LogCapture logs;
    EXPECT_FALSE(docs::load_company_logo(company, data_dir).has_value());
    EXPECT_TRUE(logs.any_message_contains("Company 1 logo_filename='1_large.svg' could not be read (DAMAGED: "));
}

TEST_F(PdfDocuments, CompanyAndBankAccountLoader) {
    add_company(2);
    // Account 5 belongs to company 1 and account 6 to company 2. Asking for 6 as company 1 must
    // give the same answer as an account that does not exist.
    sql("INSERT INTO bank_accounts (id, account_name, account_number, iban, currency_code, company_id) VALUES "
        "(5, 'Główne', '61109010140000071219812874', '', 'PLN', 1), (6, 'Obce', '27114020040000300201355387', '', "
        "'PLN', 2)");
    auto mine = docs::load_company_and_bank_account(pool, 1, 5);
    ASSERT_TRUE(mine) << mine.error().text();
    EXPECT_EQ(mine->company.nip, "5260250274");
    ASSERT_TRUE(mine->account);
    EXPECT_EQ(mine->account->account_name, "Główne");
    EXPECT_EQ(docs::load_company_and_bank_account(pool, 1, 6).error().text(),
              "Konto bankowe o ID 6 nie zostało znalezione");
    // A missing company is reported as a failure to load, with the database's own message after
    // the Polish text.
    EXPECT_EQ(docs::load_company_and_bank_account(pool, 77, std::nullopt).error().text(),
              "Nie udało się załadować konfiguracji firmy: no rows returned by a query that expected to return at "
              "least one row");
}

TEST_F(PdfDocuments, PreviewFileName) {
    const auto id = invoice("accepted");
    // fmt turns the doubled braces into single ones, so the stored pattern is {NUMER}.
    sql(fmt::format("UPDATE company_config SET download_filename_pattern = '{{NUMER}}' WHERE id = 1"));
    const auto path = call("preview_invoice_pdf", {{"id", id}, {"language", "en"}});
    ASSERT_TRUE(path.is_string()) << path.dump();
    const std::filesystem::path file(path.get<std::string>());
    // The name is built from the environment, the number with its slash replaced by a dash, and
    // the language: FV/1 in English gives test-FV-1-en.pdf. Polish adds no suffix, as the loop
    // below shows.
    EXPECT_EQ(file.filename(), "test-FV-1-en.pdf");
    EXPECT_TRUE(std::filesystem::exists(file));
    // Both sides must be resolved the same way, since a temporary directory may be reached through
    // a symbolic link. The one-element vector also shows that the viewer was started once.
    EXPECT_EQ(opener->opened(), std::vector{std::filesystem::canonical(file)});

    // The name is of the database the invoice is kept in, whatever the
    // company's row says (one created before it was stored says production).
    for (const char* stated : {"production", "demo"}) {
        sql(fmt::format("UPDATE company_config SET ksef_environment = '{}' WHERE id = 1", stated));
        const auto named = call("preview_invoice_pdf", {{"id", id}, {"language", "pl"}});
        ASSERT_TRUE(named.is_string()) << named.dump();
        EXPECT_EQ(std::filesystem::path(named.get<std::string>()).filename(), "test-FV-1.pdf") << stated;
    }

    // A viewer that cannot be started is the answer; the file stays written.
    opener->fail_with("xdg-open: No such file or directory (os error 2)");
    EXPECT_EQ(call("preview_invoice_pdf", {{"id", id}, {"language", "pl"}}),
              "Nie udało się otworzyć pliku: xdg-open: No such file or directory (os error 2)");
}

// A stored logo that no drawing bound keeps (stored before uploads were
// held to them) is left out at every door of the window, quickly, and the
// Logo page says so.
TEST_F(PdfDocuments, AStoredLogoPastTheBoundsIsLeftOutAtEveryDoor) {
    const auto id = invoice("accepted");
    // The reference is drawn before any logo is set. Every later drawing is compared with it byte
    // for byte, so a logo that left even a trace would show.
    const auto plain = call("generate_invoice_pdf", {{"id", id}, {"language", "pl"}});
    ASSERT_TRUE(plain.is_string()) << plain.dump();
    std::filesystem::create_directories(data_dir / "logos");
    for (const auto& logo : test_support::exhausting_logos()) {
        SCOPED_TRACE(logo.name);
        test_support::write_file(data_dir / "logos" / logo.name, logo.bytes);
        sql(fmt::format("UPDATE company_config SET logo_filename = '{}' WHERE id = 1", logo.name));
        // Runs one command and gives its reply back, so the time limit and the content are both
        // checked. It measures with steady_clock because the fixture's own clock moves only when a
        // test moves it.
        const auto timed = [&](const char* command, nlohmann::json args) {
            const auto started = std::chrono::steady_clock::now();
            auto reply = call(command, std::move(args));
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << command;
            return reply;
        };
        EXPECT_EQ(timed("generate_invoice_pdf", {{"id", id}, {"language", "pl"}}), plain);
        const auto preview = timed("preview_invoice_pdf", {{"id", id}, {"language", "pl"}});
        ASSERT_TRUE(preview.is_string()) << preview.dump();
        // The preview answers with a path, so the file is read and encoded to Base64 to be
        // compared with the same reference.
        EXPECT_EQ(app_lib::crypto::base64_encode(test_support::read_file(preview.get<std::string>())), plain);
        const auto zip = temp_.path() / "eksport.zip";
        // An object means that the export went through; a refusal would be a string. One bad logo
        // must not stop a whole export.
        EXPECT_TRUE(timed("export_to_zip", {{"invoiceIds", {id}}, {"formats", {"pdf"}}, {"destPath", zip.string()}})
                        .is_object());
        const auto shown = timed("get_company_logo_data_url", {{"companyId", 1}});
        ASSERT_TRUE(shown.is_object()) << shown.dump();
        EXPECT_TRUE(shown["notice"].get<std::string>().starts_with("Zapisanego logo nie da się narysować (")) << shown;
    }
}

TEST_F(PdfDocuments, ContractorWithoutSnapshot) {
    // The invoice points to contractor 9 but has no buyer data of its own. The renderer must
    // refuse it and not fill the gap from the contractors table, where the name is available.
    const auto id = invoice("draft", "invoice", 1, false);
    sql(fmt::format("INSERT INTO contractors (id, name, company_id) VALUES (9, 'K', 1); "
                    "UPDATE invoices SET contractor_id = 9 WHERE id = {}",
                    id));
    EXPECT_EQ(
        render(id).error().text(),
        fmt::format("Faktura {} ma kontrahenta, ale brakuje danych migawki \u2014 nie można wygenerować PDF", id));
}

} // namespace
} // namespace invoices_test
