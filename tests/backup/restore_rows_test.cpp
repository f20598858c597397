// The restore's row inserts: an archived row with every field filled must
// leave no column of its table blank that the archive carries, so a column
// missing from a store's column table shows as the one left NULL, 0 or ''.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "invoices/store_restore.hpp"
#include "ksef/store_restore.hpp"
#include "recurring/store_restore.hpp"
#include "registers/store_restore.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace {

using std::string;
using Columns = std::vector<string>;
namespace models = app_lib::db::models;

// Holds one database per test, filled with the parent rows that restored rows point to, and finds
// the columns of a stored row that hold nothing useful. Column names are read from the database
// itself, so a column added to a table later is checked without any change here.
class RestoreRows : public ::testing::Test {
  public:
    void SetUp() override {
        // The pool must exist before a connection can be acquired from it, and that connection is
        // kept for the whole test, so inserts and checks see the same data.
        pool_ = MUST(test_support::open_migrated_pool(temp_.path(), app_lib::db::KsefEnvironment::Test));
        connection_.emplace(MUST(pool_->acquire()));
        // The company goes in first because the other two rows name it in company_id. The test
        // data refers to these rows by their fixed ids 1, 10 and 20. The bank account may have an
        // empty iban and number, since its own columns are not among those checked.
        MUST(db().execute_batch("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'Firma', '5260000005');"
                                "INSERT INTO contractors (id, name, company_id) VALUES (10, 'Kontrahent', 1);"
                                "INSERT INTO bank_accounts (id, account_name, iban, account_number, company_id) VALUES "
                                "(20, 'Rachunek', '', '', 1);"));
    }
    // The first star opens the optional and the second the pooled connection, so this is valid
    // only after SetUp has filled connection_. It has to be public: the insert lambdas call it
    // through a RestoreRows reference, which protected access from the derived test class would
    // not allow.
    app_lib::db::Connection& db() { return **connection_; }

    // The columns of the row left NULL, 0 or empty text.
    Columns blank_columns(const string& table, std::int64_t id) {
        // The names come back in the order the table declares its columns, and the result keeps
        // that order. Expected lists have to follow it too, because comparing vectors depends on
        // order.
        const auto names = MUST(db().query_all(fmt::format("SELECT name FROM pragma_table_info('{}')", table),
                                               [](const app_lib::db::Row& row) { return row.get_first<string>(); }));
        Columns blank;
        for (const auto& name : names) {
            // Table and column names cannot be bound as parameters, so they are formatted into the
            // text, while the id is bound. For a NULL column the first test gives 1 and the OR
            // stays 1 although the comparisons yield NULL. A false flag stored as 0 counts as
            // blank, and so does the text '0' in a text column.
            const auto sql =
                fmt::format("SELECT {0} IS NULL OR {0} = 0 OR {0} = '' FROM {1} WHERE id = ?", name, table);
            if (MUST(db().query_scalar<std::int64_t>(sql, id))) blank.push_back(name);
        }
        return blank;
    }

    // Builds an invoice with id 100 whose values need only be non-blank, not consistent with one
    // another: it is Accepted and still has a send error. A new archived field has to be given a
    // value here, or its column will be reported as blank.
    models::Invoice invoice() const {
        models::Invoice v;
        v.id = 100;
        v.ksef_number = "KSEF-1";
        v.ksef_reference_number = "REF-1";
        v.direction = app_lib::db::Direction::Received;
        v.invoice_type = app_lib::db::InvoiceType::Advance;
        v.invoice_number = "FV/1";
        v.issue_date = "2025-01-15";
        v.sale_date = "2025-01-14";
        v.period_start = "2025-01-01";
        v.period_end = "2025-01-31";
        v.due_date = "2025-02-15";
        v.contractor_id = 10;
        v.currency_code = "EUR";
        v.exchange_rate_info = models::ExchangeRateInfo{4.3, "2025-01-13", "008/A/NBP/2025"};
        v.vat_exchange_rate = 4.2;
        v.net_total = 100;
        v.vat_total = 23;
        v.gross_total = 123;
        v.amount_due = 113;
        v.payment_method = "transfer";
        // Flags are set to true throughout, because false would be stored as 0 and look the same
        // as a column the insert forgot.
        v.is_paid = v.internal_is_paid = true;
        v.payment_date = "2025-01-20";
        v.payment_description = "opis";
        v.system_info = "system";
        v.client_number = "K1";
        v.additional_descriptions = R"([{"key":"a","value":"b"}])";
        v.order_number = "Z1";
        v.order_date = "2025-01-02";
        v.is_split_payment = v.is_cash_accounting = v.is_self_billing = v.is_reverse_charge = v.is_read = true;
        v.margin_procedure_type = "margin";
        v.issue_place = "Łódź";
        v.xml_creation_timestamp = "2025-01-15T10:00:00Z";
        v.ksef_status = app_lib::db::KsefStatus::Accepted;
        v.ksef_send_error = "błąd";
        v.qr_code_url = "https://qr";
        v.verification_code = "code";
        v.upo_timestamp = "2025-01-16T10:00:00Z";
        v.use_iban = true;
        v.nbp_rate = 4.1;
        v.nbp_rate_date = "2025-01-12";
        v.nbp_rate_table_no = "007/A/NBP/2025";
        v.notes = "uwagi";
        v.correction_reason = "powód";
        v.correction_type = "1";
        v.correction_period = "2025-01";
        v.document_kind = app_lib::db::DocumentKind::Invoice;
        v.proforma_status = app_lib::db::ProformaStatus::Realized;
        v.company_id = 1;
        v.created_at = "2025-01-15 10:00:00";
        v.updated_at = "2025-01-15 11:00:00";
        return v;
    }

    // Members are destroyed in reverse order: the connection goes back first, then the pool
    // closes, and the directory holding the database goes last. Reordering them would break that.
    test_support::TempDir temp_;
    app_lib::db::Pool pool_;
    std::optional<app_lib::db::PooledConnection> connection_;
};

TEST_F(RestoreRows, AnArchivedRowFillsEveryColumnItCarries) {
    namespace store = app_lib::invoices::store;
    // The buyer is a separate argument rather than part of the invoice, so it needs every field
    // filled as well, including both flags.
    const models::ContractorSnapshot buyer{"Nabywca", "N",  "1111111111", "NIP",     "1111111111",
                                           "Ulica",   "1",  "2",          "00-001",  "Miasto",
                                           "DE",      true, true,         "Linia 1", "Linia 2"};
    const store::RestoredDocuments documents{"<Faktura/>", "<Potwierdzenie/>"};
    // Checks that the insert returns the archived id 100 instead of a new one. The assertion is
    // fatal because the later rows refer to this invoice.
    ASSERT_EQ(MUST(store::insert_restored_invoice(db(), invoice(), buyer, documents)), 100);
    // A second invoice is needed because the advance and correction links below join two invoices,
    // 101 and 100. Both must be stored before the cases run.
    auto second = invoice();
    second.id = 101;
    second.ksef_number = "KSEF-2";
    second.invoice_number = "FV/2";
    MUST(store::insert_restored_invoice(db(), second, buyer, documents));

    // One table to check: insert stores a row and returns its id, and blank lists exactly the
    // columns expected to be empty. A column that unexpectedly gets filled therefore fails the
    // comparison too.
    struct Case {
        string table;
        // A plain function pointer accepts only lambdas that capture nothing, so the fixture is
        // passed in. The return type must match exactly, which is why the lambda returning the
        // literal 100 spells it out; it would otherwise deduce int.
        std::int64_t (*insert)(RestoreRows&);
        Columns blank; // columns the restore leaves to the table
    };
    const Case cases[] = {
        {"invoices",
         [](RestoreRows&) -> std::int64_t { return 100; },
         // The links to other invoices are set once every invoice is in.
         {"own_party_name", "parent_proforma_id", "realized_as_invoice_id"}},
        {"invoice_line_items",
         [](RestoreRows& t) {
             // Values are matched to fields by position, so a change in the struct's field order
             // must be repeated here. Fields left off the end would be value-initialized and show
             // up as blank.
             const models::InvoiceLineItem line{300, 100,    1,    true,      "Usługa",  "62.01", "GTU_12",
                                                "h", 2,      50,   100,       "23",      23,      123,
                                                5,   "8471", "op", "statute", "art. 43", 0.5,     "w_stu"};
             return MUST(store::insert_restored_line_item(t.db(), line));
         },
         {}},
        {"invoice_additional_subjects",
         [](RestoreRows& t) {
             const models::AdditionalSubject subject{
                 600,      100,      10,        "Odbiorca", "O", "1111111111", "NIP",  "11111", "PL", "Ulica", "1", "2",
                 "00-001", "Miasto", "Linia 1", "Linia 2",  2,   "inna",       "opis", "50",    "K1", 3};
             return MUST(store::insert_restored_additional_subject(t.db(), subject));
         },
         {}},
        {"invoice_advance_links",
         [](RestoreRows& t) {
             // One field is deliberately nullopt while the case expects no blank columns, so that
             // field must not end up as an empty column of the row.
             const models::InvoiceAdvanceLink link{
                 700, 101, 100, "[]", "ZAL/1", "KSEF-1", std::nullopt, 10, 2.3, 12.3, "2025-01-20 10:00:00"};
             return MUST(store::insert_restored_advance_link(t.db(), link));
         },
         {}},
        {"invoice_correction_links",
         [](RestoreRows& t) {
             const models::InvoiceCorrectionLink link{
                 710, 101, 100, "FV/1", "2025-01-15", "KSEF-1", "2025-01-20 10:00:00"};
             return MUST(store::insert_restored_correction_link(t.db(), link));
         },
         {}},
        {"products",
         [](RestoreRows& t) {
             // This struct has no id of its own. The id 800 is passed beside it, along with 1, the
             // id of the company from SetUp; the template, schedule and sync state cases work the
             // same way.
             const app_lib::registers::RestoredProduct product{
                 "Kubek", "szt.", 10,        2,         "zw", "62.01", "GTU_12", "8471",       "EUR",
                 5,       "opis", "statute", "art. 43", 0.5,  "uwagi", true,     "2025-01-01", "2025-01-02"};
             return MUST(app_lib::registers::insert_restored_product(t.db(), 1, 800, product));
         },
         {}},
        {"invoice_templates",
         [](RestoreRows& t) {
             const app_lib::recurring::RestoredTemplate row{
                 "Szablon", "EUR", 10,        "transfer", "opis", 14,      true,   true, true,         true,
                 true,      true,  "ADVANCE", "margin",   "Łódź", "uwagi", "[{}]", true, "2025-01-01", "2025-01-02"};
             return MUST(app_lib::recurring::insert_restored_template(t.db(), 1, 900, row));
         },
         {"contractor_is_jst", "contractor_is_gv"}},
        {"recurring_invoices",
         [](RestoreRows& t) {
             // The values 10 and 20 match the contractor and bank account inserted in SetUp.
             const app_lib::recurring::RestoredSchedule row{"Co miesiąc",
                                                            "monthly",
                                                            2,
                                                            15,
                                                            3,
                                                            true,
                                                            "2026-01-01",
                                                            12,
                                                            4,
                                                            "2025-03-15",
                                                            "2025-02-15",
                                                            100,
                                                            "paused",
                                                            "ready_to_send",
                                                            10,
                                                            20,
                                                            "EUR",
                                                            "transfer",
                                                            "opis",
                                                            14,
                                                            true,
                                                            true,
                                                            true,
                                                            true,
                                                            true,
                                                            "ADVANCE",
                                                            "margin",
                                                            "Łódź",
                                                            "uwagi",
                                                            "[{}]",
                                                            true,
                                                            "2025-01-01",
                                                            "2025-01-02"};
             return MUST(app_lib::recurring::insert_restored_schedule(t.db(), 1, 950, row));
         },
         {}},
        {"ksef_sync_state",
         [](RestoreRows& t) {
             const app_lib::ksef::RestoredSyncState row{
                 "Subject1", "2025-01-01", "2025-01-02", "2025-01-03", "EXP-1", true, 7, "2025-01-01", "2025-01-02"};
             return MUST(app_lib::ksef::insert_restored_sync_state(t.db(), 1, 990, row));
         },
         {"oldest_synced_date"}},
    };
    for (const auto& c : cases) {
        // Adds the table name to any failure message, since all cases share the same check.
        SCOPED_TRACE(c.table);
        const auto id = c.insert(*this);
        // A failure here is not fatal, so one run reports the blank columns of every table.
        EXPECT_EQ(blank_columns(c.table, id), c.blank);
    }
    // Invoice 100 was compared with its expected list in the loop; this holds invoice 101 to the
    // same result, so the second insert must fill the same columns as the first.
    EXPECT_EQ(blank_columns("invoices", 100), blank_columns("invoices", 101));
}

} // namespace
