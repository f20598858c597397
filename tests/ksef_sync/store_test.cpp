// Storing synchronised documents: new, known, refreshed, refused and routed
// between profiles that share one NIP; the UPO cache, the local verification
// and the NIP helpers; the sync markers; the hand-over to the integrations.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fa3/fa_invoice.hpp"
#include "fixtures.hpp"
#include "ksef/sync/store.hpp"
#include "ksef/sync/store_markers.hpp"
#include "support/data_paths.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace {

using namespace ksef_sync_test;
using namespace app_lib::ksef::sync;
using app_lib::core_events::CoreEvent;
using app_lib::db::Direction;
using app_lib::log::Level;
using namespace std::chrono_literals;

// Stores documents through store_synced_invoices or StoreBatch and then checks three things: the
// rows left in the tables, the events the sink recorded and the outcome returned. The usual path
// is a Doc, parsed from its XML and passed to store with a company and a direction, followed by
// SQL that folds the result into one comparable string. Later tests measure threads while a large
// batch is handed over, and call the verification, NIP and marker helpers directly. Rows and
// events add up within a test, so a test with several cases clears them between rounds.
class Store : public SyncDbTest {
  protected:
    // Parses the document afresh on each call. The number defaults to ksef_a, so two calls without
    // a number mean the same KSeF document, even if the Doc was changed in between.
    app_lib::Result<StoreOutcome> store(const Doc& doc, std::int64_t company, Direction direction,
                                        const char* number = ksef_a) {
        return store_synced_invoices(pool_, state_, app_lib::db::KsefEnvironment::Test, sink_, number, company,
                                     parsed(doc), direction);
    }
    // The numbers of the sample documents ("FV/1/2026") fit the company's pattern.
    void use_numbering_of_the_samples() {
        // The doubled braces leave fmt::format as single ones, so the stored pattern is
        // FV/{N}/{YYYY}. It reads FV/1/2026 as number 1 of the year 2026, and the counter starts
        // at 1.
        sql(fmt::format("UPDATE company_config SET invoice_number_pattern = 'FV/{{N}}/{{YYYY}}', "
                        "last_sequence_period = '{}', next_invoice_sequence = 1 WHERE id = 1",
                        static_cast<int>(app_lib::util::today_local().year())));
    }
    std::int64_t next_invoice_sequence() {
        return scalar("SELECT next_invoice_sequence FROM company_config WHERE id = 1");
    }
};

TEST_F(Store, ReceivedDocumentIsStoredOnceWithEveryChildRow) {
    // This contractor has the seller's NIP but a shorter name than the document, so the
    // contractor_id of 1 expected below has to come from the NIP.
    sql("INSERT INTO contractors (company_id, name, nip) VALUES (1, 'Sprzedawca', '5265877635')");
    Doc doc;
    // Net is 150, VAT 23 from the first line alone, and gross 173.
    doc.lines = {Line{"Czynsz", "23", 100.0}, Line{"Media", "zw", 50.0}};
    // One account is written with the PL prefix and one without. Both are expected back exactly as
    // given, as kind bank and with no iban.
    doc.accounts = {"61109010140000071219812874", "PL27114020040000300201355387"};
    // The key Uwagi comes twice on purpose. The first value becomes the notes, Projekt goes to the
    // additional descriptions, and the second Uwagi appears in neither column.
    doc.descriptions = {{"Uwagi", "pierwsza"}, {"Projekt", "A1"}, {"Uwagi", "druga"}};
    doc.corrected_number = "FV/0/2026";
    doc.corrected_ksef = ksef_b;
    // A correction type the store does not accept: the invoice is still saved, with NULL in the
    // column and a warning in the log.
    doc.correction_type = "4";
    // fa_xml gives a Rola to the first party only, so the second one exercises the default role 1
    // and its warning.
    doc.third_parties = {"Faktor", "Odbiorca"};
    doc.charge = 10.0;
    // Must exist before the store call, since the warnings checked further down are logged during
    // it.
    test_support::LogCapture log;

    auto first = store(doc, 1, Direction::Received);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // The number in the outcome is the company the document ended up with, not the invoice id; the
    // routing tests get 2 here for a document offered to company 1.
    EXPECT_EQ(*first, StoreOutcome(StoreInserted{1}));
    auto received = sink_.payloads_of(CoreEvent::InvoiceReceivedFromSync);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["ksef_reference_number"], ksef_a);
    EXPECT_EQ(received[0]["xml_content"], fa_xml(doc));

    // Joining with || gives NULL as soon as one part is NULL, so a column that may be empty is
    // wrapped in COALESCE. Without it the whole string would be lost.
    EXPECT_EQ(scalar<std::string>("SELECT ksef_status || '|' || direction || '|' || contractor_name || '|' || "
                                  "contractor_nip || '|' || contractor_tax_id_type || '|' || own_party_name || '|' || "
                                  "notes || '|' || additional_descriptions || '|' || is_read || '|' || contractor_id "
                                  "|| '|' || COALESCE(correction_type, 'NULL') FROM invoices"),
              "synced|received|Sprzedawca sp. z o.o.|5265877635|NIP|Nabywca S.A.|pierwsza|"
              "[{\"key\":\"Projekt\",\"value\":\"A1\"}]|0|1|NULL");
    EXPECT_EQ(scalar<std::string>("SELECT xml_content FROM invoices"), fa_xml(doc));
    EXPECT_TRUE(
        log.contains(Level::Warn, store_log_target,
                     fmt::format("KSeF sync: unexpected TypKorekty '4' for invoice {}, storing as NULL", ksef_a)));
    // The inner query sorts the rows first, so that group_concat joins them in line order.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(line_number || ':' || name || ':' || vat_rate || ':' || "
                                  "calc_mode, ',') FROM (SELECT * FROM invoice_line_items ORDER BY line_number)"),
              "1:Czynsz:23:od_stu,2:Media:zw:od_stu");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_vat_summary"), 1);
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(display_order || ':' || account_number || ':' || kind || ':' || "
                                  "COALESCE(iban, 'NULL'), ',') FROM (SELECT * FROM invoice_bank_accounts ORDER BY "
                                  "display_order)"),
              "0:61109010140000071219812874:bank:NULL,1:PL27114020040000300201355387:bank:NULL");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_payment_adjustments"), 1);
    // The gross of 173 plus the charge of 10.
    EXPECT_DOUBLE_EQ(scalar<double>("SELECT amount_due FROM invoices"), 183.0);
    // The corrected invoice is not in this database, so the link keeps its two numbers and has no
    // row id to point to.
    EXPECT_EQ(scalar<std::string>("SELECT original_invoice_number || '|' || original_ksef_number || '|' || "
                                  "COALESCE(original_invoice_id, 'NULL') FROM invoice_correction_links"),
              std::string("FV/0/2026|") + ksef_b + "|NULL");
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(name || ':' || rola || ':' || sort_order, ',') FROM (SELECT * "
                                  "FROM invoice_additional_subjects ORDER BY sort_order)"),
              "Faktor:2:0,Odbiorca:1:1");
    EXPECT_TRUE(log.contains(Level::Warn, store_log_target, "Podmiot3 'Odbiorca': brak wartości Rola, domyślnie 1"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_synced_numbers WHERE company_id = 1"), 1);
    // The verification code and link were computed locally.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE verification_code IS NOT NULL AND qr_code_url LIKE "
                     "'%5265877635/02-03-2026/%'"),
              1);

    // Empties the sink so that the check below speaks of the second store alone: a document
    // already held is skipped without an event.
    sink_.clear();
    auto second = store(doc, 1, Direction::Received);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, StoreOutcome(StoreSkipped{1}));
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 1);
}

// A factored invoice is paid to the factor: its accounts are kept after the
// seller's, named as the factor's, so payments can reach them.
TEST_F(Store, TheFactorsAccountsAreKeptForPaying) {
    auto parsed = app_lib::ksef::xml_parser::parse_fa_xml(test_support::read_file(
        test_support::fa3_samples_dir() / "podstawowa_FA_3_przyklad_rachunek_bankowy_faktora.xml"));
    ASSERT_TRUE(parsed) << parsed.error().text();
    // Adds an account of the seller to the sample. It is expected at position 0, with the two
    // accounts of the factor following at 1 and 2.
    parsed->bank_accounts.push_back({"61109010140000071219812874", std::nullopt, "Bank", std::nullopt, std::nullopt});
    auto stored = store_synced_invoices(pool_, state_, app_lib::db::KsefEnvironment::Test, sink_, ksef_a, 1, *parsed,
                                        Direction::Received);
    ASSERT_TRUE(stored) << stored.error().text();
    // The seller's account has no name and no description, so both go through COALESCE; a NULL
    // would otherwise drop that row out of group_concat.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(display_order || ':' || COALESCE(account_name, 'NULL') || ':' "
                                  "|| account_number || ':' || COALESCE(opis_rachunku, 'NULL'), ',') FROM (SELECT * "
                                  "FROM invoice_bank_accounts ORDER BY display_order)"),
              "0:NULL:61109010140000071219812874:NULL,1:Rachunek faktora:62101000000000001234567890:EUR,"
              "2:Rachunek faktora:27102010260000098765432101:PLN");
}

TEST_F(Store, IssuedDocumentWithoutBuyerHasNoContractorAndClaimsItsNumber) {
    use_numbering_of_the_samples();
    Doc doc;
    // The company's own NIP as the seller makes this a sale of company 1.
    doc.seller_nip = "3935777054";
    // The spaces around the name are there to be trimmed: own_party_name is expected as plain 'Jan
    // Kowalski'.
    doc.seller_name = "  Jan Kowalski ";
    // Without a name fa_xml writes no buyer element, so the contractor columns have nothing to
    // take and stay NULL.
    doc.buyer_name.reset();
    auto outcome = store(doc, 1, Direction::Issued);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(*outcome, StoreOutcome(StoreInserted{1}));
    // An issued document raises InvoiceIssuedSynced and must not also be announced as received.
    EXPECT_TRUE(sink_.payloads_of(CoreEvent::InvoiceReceivedFromSync).empty());
    auto issued = sink_.payloads_of(CoreEvent::InvoiceIssuedSynced);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0]["company_id"], 1);
    EXPECT_EQ(issued[0]["invoice_number"], "FV/1/2026");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE contractor_name IS NULL AND contractor_country_code IS NULL "
                     "AND contractor_is_jst = 0 AND own_party_name = 'Jan Kowalski'"),
              1);
    // The company's numbering goes on after the number issued elsewhere.
    EXPECT_EQ(next_invoice_sequence(), 2);
}

// A row that already carries the document's KSeF number takes KSeF's copy
// without an event; one that this program sent and KSeF accepted keeps
// saying so.
TEST_F(Store, ARowWithTheNumberTakesTheCopyAndAnAcceptedOneStaysAccepted) {
    // The document says paid on 2026-03-05, while the row inserted below says unpaid with the date
    // 2026-03-04, so the result shows which side wins for each field.
    Doc doc;
    doc.seller_nip = "3935777054";
    doc.paid = true;
    doc.payment_date = "2026-03-05";
    struct Case {
        const char* stored;
        const char* after;
    };
    for (const auto& c : {Case{"accepted", "accepted"}, Case{"synced", "synced"}}) {
        SCOPED_TRACE(c.stored);
        // Both tables are emptied for each case. A number left in ksef_synced_numbers from the
        // round before would no longer show that this round recorded it.
        sql("DELETE FROM invoices; DELETE FROM ksef_synced_numbers");
        sql(fmt::format(
            "INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, "
            "currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number, is_paid, payment_date) "
            "VALUES (1, 'issued', 'VAT', 'FV/1/2026', '2026-03-02', 'PLN', 100, 23, 123, '{}', '{}', 0, "
            "'2026-03-04')",
            c.stored, ksef_a));
        sink_.clear();
        auto outcome = store(doc, 1, Direction::Issued);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        EXPECT_EQ(*outcome, StoreOutcome(StoreUpdated{1}));
        EXPECT_TRUE(sink_.events().empty());
        // The paid flag is taken from KSeF's copy, 0 becoming 1, but a payment date already in the
        // row is kept.
        EXPECT_EQ(scalar<std::string>("SELECT ksef_status || '|' || is_paid || '|' || payment_date FROM invoices"),
                  fmt::format("{}|1|2026-03-04", c.after));
        EXPECT_EQ(scalar<std::string>("SELECT xml_content FROM invoices"), fa_xml(doc));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_synced_numbers"), 1);
    }
}

// A send cut off after KSeF took the invoice leaves our row without its KSeF
// number; the synchronised copy completes that row instead of standing beside it.
TEST_F(Store, AnIssuedDocumentCompletesTheRowItWasSentFrom) {
    Doc doc;
    doc.seller_nip = "3935777054";
    struct Case {
        const char* name;
        const char* number;
        bool same_xml;
        const char* row_ksef_number;
        Direction direction;
        bool completed;
    };
    // A row is completed when its number and issue date match, or when it holds the very same XML.
    // The last three cases show the limits: a row with another KSeF number is left alone even if
    // both match, a row that matches in neither way is not touched, and a received document never
    // completes an issued row.
    const Case cases[] = {
        {"same number and issue date", "FV/1/2026", false, nullptr, Direction::Issued, true},
        {"same document, renumbered since", "FV/7/2026", true, nullptr, Direction::Issued, true},
        {"row already has another KSeF number", "FV/1/2026", true, ksef_b, Direction::Issued, false},
        {"another number", "FV/7/2026", false, nullptr, Direction::Issued, false},
        {"a received document", "FV/1/2026", true, nullptr, Direction::Received, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM invoices; DELETE FROM ksef_synced_numbers; DELETE FROM ksef_pending_sends");
        // The insert runs on a connection held by the test, not through sql(), because
        // last_insert_rowid belongs to the connection that made the insert.
        auto connection = MUST(pool_->acquire());
        MUST(connection->execute(
            "INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, currency_code, "
            "net_total, vat_total, gross_total, ksef_status, ksef_number, ksef_reference_number, xml_content) VALUES "
            "(1, 'issued', 'VAT', ?, '2026-03-02', 'PLN', 100, 23, 123, 'pending', ?, 'REF-1', ?)",
            c.number, c.row_ksef_number ? std::optional<std::string>(c.row_ksef_number) : std::nullopt,
            c.same_xml ? fa_xml(doc) : std::string("<Faktura/>")));
        // Read before the next insert, which would replace the value with the id of the pending
        // send.
        const auto row = connection->last_insert_rowid();
        MUST(connection->execute("INSERT INTO ksef_pending_sends (invoice_id, company_id, session_reference_number, "
                                 "invoice_reference_number) VALUES (?, 1, 'SES', 'REF-1')",
                                 row));
        auto outcome = store(doc, 1, c.direction);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
        if (!c.completed) {
            // Where the row does not qualify, the document is inserted as a new invoice and the
            // old row stays, which makes two.
            EXPECT_EQ(*outcome, StoreOutcome(StoreInserted{1}));
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 2);
            continue;
        }
        EXPECT_EQ(*outcome, StoreOutcome(StoreUpdated{1}));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 1);
        // The id is compared as well, to prove that the old row was filled in and not replaced by
        // a new one.
        EXPECT_EQ(scalar<std::string>("SELECT id || '|' || ksef_number || '|' || ksef_status || '|' || "
                                      "ksef_reference_number FROM invoices"),
                  fmt::format("{}|{}|accepted|REF-1", row, ksef_a)); // our send, which KSeF took
        // Completing the row also settles its pending send, so nothing is left waiting for an
        // answer.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_pending_sends"), 0);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM ksef_synced_numbers"), 1);
    }
}

// The official sample whose two lines both carry NrWierszaFa 1.
TEST_F(Store, RepeatedLineNumbersAreStoredInDocumentOrder) {
    std::ifstream file(test_support::fa3_samples_dir() / "podstawowa_FA_3_Przyklad_3_netto_brutto.xml");
    std::stringstream text;
    text << file.rdbuf();
    auto invoice = MUST(app_lib::ksef::xml_parser::parse_fa_xml(text.str()));
    // Stops the test if the sample does not have two lines, as the expectation below would then
    // mean nothing.
    ASSERT_EQ(invoice.line_items.size(), 2u);
    auto outcome = store_synced_invoices(pool_, state_, app_lib::db::KsefEnvironment::Test, sink_, ksef_a, 1, invoice,
                                         Direction::Received);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(*outcome, StoreOutcome(StoreInserted{1}));
    // Both lines are named test, so the net amounts tell them apart: 406.5 stands first in the
    // document and gets 1, 100.0 gets 2.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(line_number || ':' || name || ':' || net_amount, ',') FROM "
                                  "(SELECT * FROM invoice_line_items ORDER BY line_number)"),
              "1:test:406.5,2:test:100.0");
}

TEST_F(Store, ARecordedNumberWhoseInvoiceWasDeletedIsSkipped) {
    // Records the number with no invoice behind it, the state left after a user deletes a
    // synchronised invoice. Skipping it keeps the next synchronisation from bringing the invoice
    // back.
    sql(fmt::format("INSERT INTO ksef_synced_numbers (company_id, ksef_number) VALUES (1, '{}')", ksef_a));
    auto outcome = store(Doc{}, 1, Direction::Received);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, StoreOutcome(StoreSkipped{1}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 0);
}

TEST_F(Store, ADocumentTheDatabaseRefusesLeavesNothingBehind) {
    Doc doc;
    doc.lines = {Line{"A", "23", 10}, Line{"B", "23", 10}};
    auto invoice = parsed(doc);
    // The invoice is spoiled after parsing, so the parser has no part in the refusal and the error
    // comes from the write itself.
    invoice.line_items[1].line_number = invoice.line_items[0].line_number; // two lines with one number
    invoice.line_items[1].vat_rate = "17";
    auto outcome = store_synced_invoices(pool_, state_, app_lib::db::KsefEnvironment::Test, sink_, ksef_a, 1, invoice,
                                         Direction::Received);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().text().starts_with("Nie udało się zapisać pozycji faktury: "))
        << outcome.error().text();
    EXPECT_NE(outcome.error().text().find("baza danych odrzuciła zapis"), std::string::npos) << outcome.error().text();
    // The error concerns the line items, yet the invoice and its recorded number must be gone too:
    // a document is stored whole or not at all. A recorded number left behind would make a later
    // attempt skip the document.
    for (auto table : {"invoices", "invoice_line_items", "invoice_vat_summary", "ksef_synced_numbers"})
        EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
    EXPECT_TRUE(sink_.events().empty());
}

TEST_F(Store, ABatchKeepsItsGoodDocumentsAndAnnouncesThemOnlyOnceCommitted) {
    Doc doc;
    doc.lines = {Line{"A", "23", 10}, Line{"B", "23", 10}};
    // Spoiled in the same way as in the test before, so that the database refuses it in the middle
    // of the batch.
    auto refused = parsed(doc);
    refused.line_items[1].line_number = refused.line_items[0].line_number;
    refused.line_items[1].vat_rate = "17";
    const auto environment = app_lib::db::KsefEnvironment::Test;
    {
        // The inner block ends the life of this batch without a commit, which must undo what it
        // stored. The same number is then stored again below, so no trace of it may remain.
        auto dropped = MUST(StoreBatch::begin(pool_, environment));
        ASSERT_TRUE(dropped.store(ksef_a, 1, parsed(doc), Direction::Received));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 0);

    auto batch = MUST(StoreBatch::begin(pool_, environment));
    ASSERT_TRUE(batch.store(ksef_a, 1, parsed(doc), Direction::Received));
    // The refusal of one document is reported to the caller but undoes that document alone; the
    // batch stays open and takes the next one.
    EXPECT_FALSE(batch.store(ksef_b, 1, refused, Direction::Received));
    EXPECT_TRUE(batch.open());
    Doc other = doc;
    other.number = "FV/2/2026";
    ASSERT_TRUE(batch.store(ksef_c, 1, parsed(other), Direction::Received));
    // Counts the documents that were accepted: ksef_a and ksef_c, not the refused ksef_b.
    EXPECT_EQ(batch.size(), 2u);
    // Before the commit the stored rows can still be undone, so no event may have gone out yet.
    EXPECT_TRUE(sink_.events().empty());
    ASSERT_TRUE(batch.commit(state_, sink_));
    EXPECT_EQ(sink_.payloads_of(CoreEvent::InvoiceReceivedFromSync).size(), 2u);
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(ksef_number, ',') FROM (SELECT * FROM ksef_synced_numbers "
                                  "ORDER BY ksef_number)"),
              fmt::format("{},{}", ksef_a, ksef_c));
    // Two accepted documents with two lines each. A line kept from the refused document or the
    // dropped batch would raise the count.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_line_items"), 4);
}

// The threads of this process now.
std::size_t live_threads() {
    std::size_t count = 0;
    // Linux keeps one entry per thread in this directory. The count covers the whole process, test
    // server included, so the tests compare two counts and do not look at one alone.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Every received invoice of a batch reaches the webhook once, and handing a
// thousand over starts no thread per invoice: while the receiver holds every
// request, the process has only a few threads more than before.
TEST_F(Store, AThousandReceivedInvoicesReachTheWebhookOnceEachOnAFewThreads) {
    constexpr std::size_t invoices = 1000;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::map<std::string, int> requests; // by KSeF number
    test_support::FakeHttpPeer receiver;
    // Each request is held here until the test sets released, then counted under its KSeF number.
    // Holding them keeps the hand-over busy while the threads are counted.
    receiver.server().Post("/hook", [&](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 120s, [&] { return released; }); // the bound only ends a hang
        ++requests[nlohmann::json::parse(request.body).at("ksef_reference_number").get<std::string>()];
        // Wakes the test, which waits below on the same condition for the last invoice to arrive.
        changed.notify_all();
        response.status = 204;
    });
    receiver.start();
    // Set before the batch is committed, since the hand-over to the webhook happens from there.
    sql(fmt::format("INSERT INTO app_preferences (key, value) VALUES ('webhook_new_invoice_url', '{}/hook')",
                    receiver.base_url()));
    std::vector<std::pair<std::string, app_lib::ksef::xml_parser::ParsedFaInvoice>> documents;
    for (std::size_t i = 0; i < invoices; ++i) {
        Doc doc;
        doc.number = fmt::format("FZ/{}/2026", i + 1);
        // The twelve hex digits make each number unique; the two at the end repeat after 256.
        // Index 999 gives 0000000003E7-E7.
        documents.emplace_back(fmt::format("5265877635-20260302-{:012X}-{:02X}", i, i % 256), parsed(doc));
    }

    // Taken once the receiver runs and the documents are built, so that their threads belong to
    // the starting count.
    const std::size_t before = live_threads();
    auto batch = MUST(StoreBatch::begin(pool_, app_lib::db::KsefEnvironment::Test));
    for (const auto& [number, invoice] : documents) ASSERT_TRUE(batch.store(number, 1, invoice, Direction::Received));
    ASSERT_TRUE(batch.commit(state_, sink_));
    // Counted while no request has been answered yet. If each invoice had a thread of its own,
    // about a thousand of them would be waiting at this point.
    const std::size_t handing_over = live_threads();
    {
        // The flag changes under the mutex, so a handler that has just checked it cannot miss the
        // wake-up that follows.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // The margin of 32 leaves room for a small pool of workers and is far below the thousand that
    // one thread per invoice would need.
    EXPECT_LT(handing_over, before + 32) << "threads before: " << before;

    // The lock is kept to the end of the test, so no handler can change the map while it is read.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 120s, [&] { return requests.size() == invoices; });
    // The size tells that each invoice arrived, the loop that none arrived twice.
    EXPECT_EQ(requests.size(), invoices);
    for (const auto& [number, times] : requests) EXPECT_EQ(times, 1) << number;
}

// Claiming the numbers of a thousand issued invoices starts no thread per
// invoice: while the claims could not reach the database (an environment
// switch holds it), the process has only a few threads more than before.
TEST_F(Store, AThousandIssuedInvoicesClaimTheirNumbersOnAFewThreads) {
    constexpr std::size_t invoices = 1000;
    // Without a pattern that fits FV/1/2026 and its successors the counter could not follow the
    // stored numbers.
    use_numbering_of_the_samples();
    std::vector<std::pair<std::string, app_lib::ksef::xml_parser::ParsedFaInvoice>> documents;
    for (std::size_t i = 0; i < invoices; ++i) {
        Doc doc;
        doc.seller_nip = "3935777054";
        doc.number = fmt::format("FV/{}/2026", i + 1);
        documents.emplace_back(fmt::format("3935777054-20260302-{:012X}-{:02X}", i, i % 256), parsed(doc));
    }

    const std::size_t before = live_threads();
    // Declared outside the block because it is compared after the lock has been released.
    std::size_t claiming = 0;
    {
        // Holds the state's database lock exclusively, as an environment switch would. The batch
        // works on pool_ directly and can still store and commit, while the claims, which go
        // through the state, have to wait.
        std::unique_lock switching(state_->db_pool->lock);
        auto batch = MUST(StoreBatch::begin(pool_, app_lib::db::KsefEnvironment::Test));
        for (const auto& [number, invoice] : documents) ASSERT_TRUE(batch.store(number, 1, invoice, Direction::Issued));
        ASSERT_TRUE(batch.commit(state_, sink_));
        // Must be read inside the block; once the lock is released the claims can finish and the
        // count would prove nothing.
        claiming = live_threads();
    }
    EXPECT_LT(claiming, before + 32) << "threads before: " << before;
    // Waits for the background claims only after the lock is free, because they need it to finish.
    // The counter can be read reliably from here on.
    state_->background.wait_idle();
    EXPECT_EQ(sink_.payloads_of(CoreEvent::InvoiceIssuedSynced).size(), invoices);
    // Numbers 1 to 1000 have been claimed, so the next one is 1001.
    EXPECT_EQ(next_invoice_sequence(), static_cast<std::int64_t>(invoices) + 1);
}

TEST_F(Store, RoutingSendsTheDocumentToTheProfileItsRuleNames) {
    enable_routing();
    // The rule joins the NIP and the party name to company 2, although the document is offered to
    // company 1 below.
    sql("INSERT INTO profile_name_routes (nip, party_name, company_id) VALUES ('3935777054', 'Kowalski Najem', 2)");
    Doc doc;
    // The spaces are trimmed before the name is compared with the rule.
    doc.buyer_name = "  Kowalski Najem  ";
    auto outcome = store(doc, 1, Direction::Received);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(*outcome, StoreOutcome(StoreInserted{2}));
    EXPECT_EQ(scalar("SELECT company_id FROM invoices"), 2);
    // The number is recorded for the company that received the invoice, not for the one that
    // asked.
    EXPECT_EQ(scalar("SELECT company_id FROM ksef_synced_numbers"), 2);

    // A name that differs only in letter case finds no rule and waits in the queue.
    doc.buyer_name = "kowalski najem";
    // The second round offers a document that is already waiting. It must be parked again under
    // the asking company, neither skipped nor reported as an error.
    for (int i = 0; i < 2; ++i) {
        auto parked = store(doc, 1, Direction::Received, ksef_b);
        ASSERT_TRUE(parked.has_value());
        EXPECT_EQ(*parked, StoreOutcome(StoreParked{1}));
    }
    EXPECT_EQ(scalar<std::string>("SELECT nip || '|' || party_name || '|' || direction || '|' || ksef_ref FROM "
                                  "pending_invoice_assignments"),
              std::string("3935777054|kowalski najem|received|") + ksef_b);
    // Parking creates no invoice; the one counted is the document routed to company 2 above.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(Store, RoutingSkipsADocumentAnotherProfileOfTheNipHolds) {
    enable_routing();
    sql(fmt::format("INSERT INTO invoices (company_id, direction, invoice_type, invoice_number, issue_date, "
                    "currency_code, net_total, vat_total, gross_total, ksef_status, ksef_number) VALUES (2, "
                    "'received', 'VAT', 'FV/1/2026', '2026-03-02', 'PLN', 100, 23, 123, 'synced', '{}')",
                    ksef_a));
    // With company 2 inactive, one active profile of the NIP is left. The document is then stored
    // for company 1 although company 2 already holds the same number.
    sql("UPDATE company_config SET is_active = 0 WHERE id = 2");
    // One active profile: no routing at all.
    auto one = store(Doc{}, 1, Direction::Received);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, StoreOutcome(StoreInserted{1}));

    sql("UPDATE company_config SET is_active = 1; INSERT INTO company_config (id, company_name, nip) VALUES (3, "
        "'Trzeci', "
        "'3935777054')");
    // With more than one active profile, routing applies and the number counts as held by another
    // profile of the NIP. No rule names this buyer, so without that check the document would be
    // parked; the empty queue below proves it was not.
    auto skipped = store(Doc{}, 3, Direction::Received);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(*skipped, StoreOutcome(StoreSkipped{3}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_invoice_assignments"), 0);
}

TEST_F(Store, UpoCacheFillsOnlyEmptyColumnsOfItsOwnCompany) {
    // Two companies have cached data for the same number. The first lacks a reference number, so a
    // value borrowed from the second would show up as REF-2.
    sql(fmt::format("INSERT INTO invoice_upo_data (ksef_number, company_id, ksef_reference_number, verification_code, "
                    "upo_timestamp, qr_code_url, upo_xml) VALUES ('{0}', 1, NULL, 'kod', '2026-03-02T10:00:00Z', "
                    "'https://qr', '<upo/>'), ('{0}', 2, 'REF-2', 'inny', 't', 'q', 'u')",
                    ksef_a));
    auto outcome = store(Doc{}, 1, Direction::Received);
    ASSERT_TRUE(outcome.has_value());
    // The cached code and link are expected here, not the locally computed ones, and the missing
    // reference number stays NULL.
    EXPECT_EQ(scalar<std::string>("SELECT COALESCE(ksef_reference_number, 'NULL') || '|' || verification_code || '|' "
                                  "|| upo_timestamp || '|' || qr_code_url || '|' || upo_xml FROM invoices"),
              "NULL|kod|2026-03-02T10:00:00Z|https://qr|<upo/>");
}

TEST_F(Store, LocalVerificationNeedsAUsableDateAndNumber) {
    // One usable pair and two that each break a single input: a month without its leading zero,
    // and a KSeF number that does not begin with a NIP.
    struct Case {
        const char* number;
        const char* issue_date;
        bool filled;
    } cases[] = {{ksef_a, "2026-03-02", true}, {ksef_a, "2026-3-02", false}, {"bez-nipu", "2026-03-02", false}};
    // Ids are given explicitly, 100 to 102, so each case has its own row to look at.
    std::int64_t id = 100;
    for (const auto& c : cases) {
        sql(fmt::format("INSERT INTO invoices (id, company_id, direction, invoice_type, invoice_number, issue_date, "
                        "currency_code, net_total, vat_total, gross_total, ksef_status) VALUES ({}, 1, 'received', "
                        "'VAT', 'N{}', '{}', 'PLN', 1, 0, 1, 'synced')",
                        id, id, c.issue_date));
        // A new capture for each case, so a message from the case before cannot satisfy this one.
        test_support::LogCapture log;
        auto connection = MUST(pool_->acquire());
        fill_local_verification(connection.get(), id, 1, c.number, c.issue_date, app_lib::db::KsefEnvironment::Test,
                                "<xml/>");
        EXPECT_EQ(scalar(fmt::format("SELECT verification_code IS NOT NULL FROM invoices WHERE id = {}", id)),
                  c.filled ? 1 : 0)
            << c.number << " " << c.issue_date;
        // The skip is logged exactly when the columns stay empty: a good pair logs nothing, and a
        // bad one does not pass in silence.
        EXPECT_EQ(log.any_message_contains("Local verification skipped"), !c.filled);
        ++id;
    }
}

TEST(StoreHelpers, NipFromIdwew) {
    // Outer spaces are trimmed, exactly ten digits must stand before the hyphen, and what follows
    // it may be empty. Nine or eleven digits, a space before the hyphen or no hyphen at all are
    // refused.
    struct Case {
        const char* idwew;
        const char* nip; // nullptr: refused
    } cases[] = {{" 5265877635-00001 ", "5265877635"}, {"5265877635-", "5265877635"},  {"526587763-00001", nullptr},
                 {"52658776351-00001", nullptr},       {"5265877635 -00001", nullptr}, {"5265877635", nullptr}};
    for (const auto& c : cases) {
        auto nip = nip_from_idwew(c.idwew);
        if (c.nip) {
            // Fatal on purpose, because the next line reads the value and there would be none
            // after a failure.
            ASSERT_TRUE(nip.has_value()) << c.idwew;
            EXPECT_EQ(*nip, c.nip);
        } else {
            ASSERT_FALSE(nip.has_value()) << c.idwew;
            EXPECT_TRUE(nip.error().text().starts_with("Nieprawidłowy format IDWew '")) << nip.error().text();
        }
    }
}

TEST(StoreHelpers, SellerNipDiffers) {
    Doc doc;
    doc.seller_nip = "5265877635";
    auto invoice = parsed(doc);
    // The country prefix and the hyphens are ignored: PL 526-587-76-35 compares as 5265877635.
    EXPECT_FALSE(seller_nip_differs(invoice, "PL 526-587-76-35"));
    EXPECT_TRUE(seller_nip_differs(invoice, "3935777054"));
    // Text with no digits in it cannot match and counts as a difference.
    EXPECT_TRUE(seller_nip_differs(invoice, "brak"));
    // The kind of identifier matters as much as its digits: the same number marked as a PESEL is
    // not the seller's NIP.
    invoice.seller.tax_id_type = app_lib::ksef::xml_parser::TaxIdType::Pesel;
    EXPECT_TRUE(seller_nip_differs(invoice, "5265877635"));
}

TEST_F(Store, SyncMarkers) {
    using app_lib::core_events::SubjectType;
    EXPECT_EQ(MUST(read_last_sync_at(pool_, 1, SubjectType::Subject1)), std::nullopt);
    MUST(store_oldest_synced_date(pool_, 1, SubjectType::Subject1, "2026-04-01T00:00:00Z"));
    // Writing the oldest date must not make it look as if a synchronisation had finished, so the
    // last one still reads as missing.
    EXPECT_EQ(MUST(read_last_sync_at(pool_, 1, SubjectType::Subject1)), std::nullopt);
    // The oldest date only moves back. May is later than the stored April and is ignored; March,
    // stored next, is earlier and replaces it.
    MUST(store_oldest_synced_date(pool_, 1, SubjectType::Subject1, "2026-05-01T00:00:00Z"));
    EXPECT_EQ(MUST(read_oldest_synced_date(pool_, 1, SubjectType::Subject1)), "2026-04-01T00:00:00Z");
    MUST(store_oldest_synced_date(pool_, 1, SubjectType::Subject1, "2026-03-01T00:00:00Z"));
    EXPECT_EQ(MUST(read_oldest_synced_date(pool_, 1, SubjectType::Subject1)), "2026-03-01T00:00:00Z");
    MUST(store_last_sync_at(pool_, 1, SubjectType::Subject1, "2026-06-01T00:00:00Z"));
    // Unlike the oldest date, this marker takes the value given last, even when it is earlier than
    // the stored one.
    MUST(store_last_sync_at(pool_, 1, SubjectType::Subject1, "2026-05-01T00:00:00Z"));
    EXPECT_EQ(MUST(read_last_sync_at(pool_, 1, SubjectType::Subject1)), "2026-05-01T00:00:00Z");

    auto markers = [&] {
        return scalar<std::string>("SELECT COALESCE(permanent_storage_hwm_date, 'NULL') || '|' || "
                                   "COALESCE(last_permanent_storage_date, 'NULL') || '|' || is_truncated || '|' || "
                                   "total_synced_count || '|' || last_export_reference FROM ksef_sync_state WHERE "
                                   "subject_type = 'Subject2'");
    };
    MUST(upsert_sync_markers(pool_, 1, SubjectType::Subject2, "d1", true, 5, "R1"));
    EXPECT_EQ(markers(), "d1|d1|1|5|R1"); // the first insert sets the mark even when truncated
    // A truncated run moves the last storage date to d2 but leaves the mark at d1, since documents
    // before d2 may still be due. The counts add up: 5 + 7 = 12.
    MUST(upsert_sync_markers(pool_, 1, SubjectType::Subject2, "d2", true, 7, "R2"));
    EXPECT_EQ(markers(), "d1|d2|1|12|R2");
    // A complete run moves the mark as well, from d1 to d3, and clears the truncated flag. Adding
    // 0 leaves the total at 12.
    MUST(upsert_sync_markers(pool_, 1, SubjectType::Subject2, "d3", false, 0, "R3"));
    EXPECT_EQ(markers(), "d3|d3|0|12|R3");
    // With no date given the mark stays at d3, while the last storage date is cleared. The count
    // and the export reference are still updated.
    MUST(upsert_sync_markers(pool_, 1, SubjectType::Subject2, std::nullopt, false, 1, "R4"));
    EXPECT_EQ(markers(), "d3|NULL|0|13|R4");

    // Removing the table forces a read error, which must come back as an error with its own text
    // and not as a missing marker. It stands last because no marker can be read after it.
    sql("DROP TABLE ksef_sync_state");
    auto failed = read_last_sync_at(pool_, 1, SubjectType::Subject1);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with("Błąd odczytu last_sync_at: ")) << failed.error().text();
}

} // namespace
