// The start-up repairs: numbering seed, recurring payment method, verification codes.
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "fa3/verification_link.hpp"
#include "invoices/core_fixture.hpp"
#include "startup/repairs.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using app_lib::log::Level;

namespace {

class Repairs : public invoices_test::InvoiceDb {
  protected:
    // Counter and period come back as one string, so one comparison checks both: 4 and 2024-03
    // read "4|2024-03", and an empty period leaves a trailing bar, as in "9|".
    std::string numbering(std::int64_t company) {
        return scalar<std::string>(fmt::format(
            "SELECT next_invoice_sequence || '|' || last_sequence_period FROM company_config WHERE id = {}", company));
    }
};

TEST_F(Repairs, SeedsTheNumberingPeriodOnce) {
    add_company(2);
    add_company(3);
    add_company(4);
    // The first UPDATE touches every company, so the exceptions must follow it; run last, it would
    // wipe the '2023' of company 4. Companies 2, 3 and 4 each differ from company 1 in one
    // respect, and the 9 shows below that the repair left their counters alone.
    sql("UPDATE company_config SET last_sequence_period = '', next_invoice_sequence = 9; "
        "UPDATE company_config SET invoice_number_pattern = 'K-{N}' WHERE id = 2; "
        "UPDATE company_config SET is_active = 0 WHERE id = 3; "
        "UPDATE company_config SET last_sequence_period = '2023' WHERE id = 4; "
        "DELETE FROM app_preferences WHERE key = 'init_sequence_periods_done'");
    // Three March rows give 3 + 1 = 4. All of them carry the number "x", so the seed comes from
    // counting rows and not from reading the numbers. The February, received and proforma rows
    // must not raise it.
    for (const char* date : {"2024-03-01", "2024-03-02", "2024-03-15"}) insert({.number = "x", .issue_date = date});
    insert({.number = "x", .issue_date = "2024-02-28"});
    insert({.number = "x", .direction = "received"});
    insert({.number = "x", .kind = "proforma"});
    test_support::LogCapture logs;
    startup::init_sequence_periods(pool);
    EXPECT_EQ(numbering(1), "4|2024-03");
    EXPECT_EQ(numbering(2), "9|");
    EXPECT_EQ(numbering(3), "9|");
    EXPECT_EQ(numbering(4), "9|2023");
    EXPECT_TRUE(logs.contains(Level::Info, "app_lib::db::migrations",
                              "init_sequence_periods: firma 1: next_invoice_sequence=4, last_sequence_period=2024-03"));
    EXPECT_EQ(scalar<std::string>("SELECT value FROM app_preferences WHERE key = 'init_sequence_periods_done'"), "1");

    // Any flag value, even '0', skips the seed.
    sql("UPDATE company_config SET last_sequence_period = '' WHERE id = 1; UPDATE app_preferences SET value = '0' "
        "WHERE key = 'init_sequence_periods_done'");
    // Company 1 has an empty period again, the state that was seeded above, so only the flag holds
    // the repair back.
    startup::init_sequence_periods(pool);
    EXPECT_EQ(numbering(1), "4|");
}

TEST_F(Repairs, RecurringOtherWithoutDescriptionBecomesTransfer) {
    // Row 1 has a description of blanks and an account of kind 'bank', row 4 neither description
    // nor account: both lose 'other'. Row 2 keeps it because its account is itself of kind
    // 'other', row 3 because it has a description. Deleting the marker row lets the repair run on
    // this database.
    sql("INSERT INTO bank_accounts (id, company_id, account_name, iban, kind) VALUES (1, 1, 'Konto', '1', "
        "'bank'), (2, 1, 'Gotówka', '', 'other');"
        "INSERT INTO recurring_invoices (id, company_id, name, payment_method, payment_description, bank_account_id) "
        "VALUES (1, 1, 'a', 'other', '  ', 1), (2, 1, 'b', 'other', NULL, 2), (3, 1, 'c', 'other', 'opis', NULL), "
        "(4, 1, 'd', 'other', NULL, NULL);"
        "DELETE FROM _migrations WHERE name = '068_normalize_recurring_other'");
    startup::normalize_recurring_other(pool);
    // IFNULL is needed because joining text with NULL gives NULL, which group_concat skips: rows 1
    // and 4 would vanish from the list. The inner query fixes the order.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(id || '=' || IFNULL(payment_method, 'NULL'), ',') FROM "
                                  "(SELECT * FROM recurring_invoices ORDER BY id)"),
              "1=NULL,2=other,3=other,4=NULL");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM _migrations WHERE name = '068_normalize_recurring_other'"), 1);
}

TEST_F(Repairs, VerificationCodesAreFilledNeverOverwritten) {
    auto full = insert({.number = "V/1", .issue_date = "2024-03-05"});
    auto code_only = insert({.number = "V/2", .issue_date = "2024-03-05"});
    auto bad_number = insert({.number = "V/3", .issue_date = "2024-03-05"});
    // The first invoice lacks both code and link, the second already has the code 'stary', and the
    // third has a KSeF number that starts with 9 digits where the others have 10.
    sql(fmt::format("UPDATE invoices SET xml_content = '<Faktura/>', ksef_number = '5260250274-20240305-AAAAAA-01' "
                    "WHERE id = {0}; UPDATE invoices SET xml_content = '<F/>', ksef_number = "
                    "'5260250274-20240305-BBBBBB-02', verification_code = 'stary' WHERE id = {1}; UPDATE invoices SET "
                    "xml_content = '<F/>', ksef_number = '526025027-20240305-CCCCCC-03' WHERE id = {2}",
                    full, code_only, bad_number));
    test_support::LogCapture logs;
    startup::backfill_verification_codes(pool, db::KsefEnvironment::Test);
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT verification_code FROM invoices WHERE id = {}", full)),
              app_lib::crypto::sha256_base64("<Faktura/>"));
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT qr_code_url FROM invoices WHERE id = {}", full)),
              *ksef::ksef_verification_link_for_invoice(db::KsefEnvironment::Test, "5260250274-20240305-AAAAAA-01",
                                                        "2024-03-05", "<Faktura/>"));
    EXPECT_EQ(scalar<std::string>(fmt::format("SELECT verification_code FROM invoices WHERE id = {}", code_only)),
              "stary");
    EXPECT_EQ(scalar<std::int64_t>(fmt::format("SELECT qr_code_url IS NULL FROM invoices WHERE id = {}", bad_number)),
              1);
    EXPECT_TRUE(logs.contains(Level::Warn, "app_lib::db::maintenance",
                              fmt::format("Backfill verification_code: faktura id={} pominięta, numer KSeF "
                                          "'526025027-20240305-CCCCCC-03' bez NIP-u albo data '2024-03-05' spoza "
                                          "YYYY-MM-DD",
                                          bad_number)));
    // The second invoice counts among the 2 although its code stays 'stary'; only the third,
    // skipped with a warning, is left out.
    EXPECT_TRUE(
        logs.contains(Level::Info, "app_lib::db::maintenance", "Backfill verification_code: uzupełniono 2 z 3 faktur"));
}

} // namespace
