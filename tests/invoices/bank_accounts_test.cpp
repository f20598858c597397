// The payment accounts of an invoice: resolving payload entries into
// snapshots (company account or typed entry, kinds, the limit), keeping a
// stored copy on edit, storing and reading back in order; and the buyer
// look-up that shares the module.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "invoices/bank_accounts.hpp"
#include "support/log_capture.hpp"

using namespace app_lib;
using namespace app_lib::invoices;
using namespace app_lib::db::models;
using app_lib::log::Level;

namespace {

// Follows payment accounts from a payload entry to a snapshot, into a stored row and back. The
// fixture seeds four accounts of two companies and one invoice; its helpers resolve a single entry
// for company 1 or write and read the invoice's rows. Whole payloads go through one function when
// an invoice is new and another when it is edited; the second also reads the stored rows, so its
// test stores accounts first. The constant is the log target under which refusals of unknown
// accounts and contractors are expected.
constexpr std::string_view bank_accounts_target = "app_lib::commands::invoices::bank_accounts";

// Without an account id the entry counts as typed in. An absent kind and an empty one differ: the
// first resolves to "bank", the second is refused.
CreateInvoiceBankAccountPayload typed(std::optional<std::string> kind) {
    CreateInvoiceBankAccountPayload e;
    e.kind = std::move(kind);
    return e;
}

// The description also has two empty forms: absent lets the account supply one, while "" is kept
// as given.
CreateInvoiceBankAccountPayload company_account(std::int64_t id, std::optional<std::string> opis = {}) {
    CreateInvoiceBankAccountPayload e;
    e.bank_account_id = id;
    e.opis_rachunku = std::move(opis);
    return e;
}

class BankAccounts : public invoices_test::InvoiceDb {
  protected:
    // Company 2 is added first because account 4 belongs to it. The accounts differ on purpose: 1
    // sends its description, 2 is inactive and has only an IBAN, 3 is of the other kind. Empty
    // columns hold '' in some rows and NULL in others, and both must come out as absent.
    BankAccounts() {
        add_company(2);
        sql("INSERT INTO bank_accounts (id, company_id, kind, account_name, account_number, iban, swift, bank_name, "
            "currency_code, send_opis_rachunku, is_active, identifier, description) VALUES "
            "(1, 1, 'bank', 'Główne', '61109010140000071219812874', '', 'WBKPPLPP', 'Santander', 'PLN', 1, 1, NULL, "
            "NULL), "
            "(2, 1, 'bank', 'Stare', '', 'DE89370400440532013000', '', '', 'EUR', 0, 0, NULL, NULL), "
            "(3, 1, 'other', 'PayPal', '', '', NULL, NULL, 'PLN', 1, 1, 'kasa@firma.pl', 'Płatność PayPal'), "
            "(4, 2, 'bank', 'Obce', '1', '', '', '', 'PLN', 0, 1, NULL, NULL)");
        invoice_id = insert({.number = "FV/1"});
    }

    // The company is fixed at 1, which is what makes account 4 a foreign one.
    Result<BankAccountSnapshot> resolve(const CreateInvoiceBankAccountPayload& entry) {
        auto connection = MUST(pool->acquire());
        return resolve_invoice_bank_accounts(*connection, entry, 1);
    }
    // Success gives a plain word, so an entry wrongly accepted shows up as a readable mismatch
    // with the expected error.
    std::string resolve_error(const CreateInvoiceBankAccountPayload& entry) {
        auto got = resolve(entry);
        return got ? "resolved" : got.error().text();
    }
    // Old rows go first because positions start again at 0 and a position already used is refused.
    // Snapshots and source ids are parallel lists: element n of both describes the same account.
    void store(const ResolvedBankAccounts& accounts) {
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("DELETE FROM invoice_bank_accounts WHERE invoice_id = ?", invoice_id));
        MUST(insert_invoice_bank_accounts(*connection, invoice_id, accounts.snapshots, accounts.source_ids));
    }
    std::vector<BankAccountSnapshot> stored() { return MUST(load_invoice_bank_accounts(pool, invoice_id)); }

    std::int64_t invoice_id = 0;
};

TEST_F(BankAccounts, TypedEntriesByKind) {
    auto bank = typed(std::nullopt);
    bank.account_number = " 12 34 ";
    bank.iban = "PL61109010140000071219812874";
    bank.bank_name = "Bank";
    bank.currency_code = "PLN";
    // Snapshots are filled by position: kind, name, number, IBAN, SWIFT, bank, description,
    // currency, identifier. The spaces around the typed number survive, and an absent name becomes
    // "" while other absent fields stay absent.
    BankAccountSnapshot copied{"bank", "", " 12 34 ", "PL61109010140000071219812874", {}, "Bank", {}, "PLN", {}};
    EXPECT_EQ(MUST(resolve(bank)), copied);

    auto blank_iban = typed("other");
    blank_iban.identifier = "kasa@firma.pl";
    // A blank IBAN does not count as a bank number, so the entry passes, yet the blanks are copied
    // unchanged.
    blank_iban.iban = "   ";
    blank_iban.account_name = "E-mail";
    BankAccountSnapshot other{"other", "E-mail", {}, "   ", {}, {}, {}, {}, "kasa@firma.pl"};
    EXPECT_EQ(MUST(resolve(blank_iban)), other);

    const std::string wants_identifier = "Pozycja rodzaju 'other' wymaga identyfikatora (np. e-mail, tag)";
    const std::string no_numbers =
        "Pozycja rodzaju 'other' nie przyjmuje numeru konta, IBAN ani SWIFT — dane wpisz w polu identifier";
    // This entry breaks two rules, a blank identifier and an IBAN. The error expected for it is
    // the identifier one, so that check has to come first.
    auto blank_identifier = typed("other");
    blank_identifier.identifier = " \t";
    blank_identifier.iban = "PL61109010140000071219812874";
    auto with_number = typed("other");
    with_number.identifier = "tag";
    with_number.account_number = "1";
    auto with_swift = typed("other");
    with_swift.identifier = "tag";
    with_swift.swift = "WBKPPLPP";
    struct Case {
        CreateInvoiceBankAccountPayload entry;
        std::string text;
    };
    // The kind is matched exactly: a capital letter is enough to refuse it.
    const Case cases[] = {
        {typed("Bank"), "Nieznany rodzaj pozycji 'Bank'. Dozwolone: bank, other"},
        {typed(""), "Nieznany rodzaj pozycji ''. Dozwolone: bank, other"},
        {typed("other"), wants_identifier},
        {blank_identifier, wants_identifier},
        {with_number, no_numbers},
        {with_swift, no_numbers},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_error(c.entry), c.text) << c.text;
}

TEST_F(BankAccounts, CompanyAccountsAsSnapshots) {
    // Name as description when the account asks for it; no empty texts.
    EXPECT_EQ(MUST(resolve(company_account(1))),
              (BankAccountSnapshot{
                  "bank", "Główne", "61109010140000071219812874", {}, "WBKPPLPP", "Santander", "Główne", "PLN", {}}));
    // A deactivated account of the company is still used; the entry's data are ignored.
    auto with_data = company_account(2, "");
    with_data.kind = "other";
    with_data.account_number = "999";
    EXPECT_EQ(MUST(resolve(with_data)),
              (BankAccountSnapshot{"bank", "Stare", {}, "DE89370400440532013000", {}, {}, "", "EUR", {}}));
    // This account also sends a description and has one of its own, which wins over the name
    // "PayPal". Account 1 has none, so its name was used above.
    EXPECT_EQ(MUST(resolve(company_account(3))),
              (BankAccountSnapshot{"other", "PayPal", {}, {}, {}, {}, "Płatność PayPal", "PLN", "kasa@firma.pl"}));

    // Account 4 exists but belongs to company 2, and the answer is the same as for an id that does
    // not exist. The capture has to start before the call to see the warning.
    test_support::LogCapture logs;
    const std::string missing = "Konto bankowe o ID 4 nie istnieje (company_id=1)";
    EXPECT_EQ(resolve_error(company_account(4)), missing);
    EXPECT_TRUE(logs.contains(Level::Warn, bank_accounts_target, missing));
}

TEST_F(BankAccounts, PayloadListLimitAndTheSingleAccount) {
    auto connection = MUST(pool->acquire());
    CreateInvoicePayload payload;
    // 100 is the largest list accepted; 101 below is the first one refused.
    payload.bank_accounts.assign(100, typed("bank"));
    auto hundred = MUST(resolve_payload_bank_accounts(*connection, payload, 1));
    EXPECT_EQ(hundred.snapshots.size(), 100u);
    // Typed entries have no source account, so there are 100 empty ids, one for each snapshot.
    EXPECT_EQ(hundred.source_ids, std::vector<std::optional<std::int64_t>>(100));

    // Refused before any account is looked up.
    payload.bank_accounts.assign(101, company_account(999));
    // Account 999 does not exist, so looking it up first would give the missing account error
    // instead of the limit.
    auto too_many = resolve_payload_bank_accounts(*connection, payload, 1);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().text(), "Faktura może mieć maksymalnie 100 rachunków bankowych (limit FA(3))");

    // The single id counts only without a list; the first failing entry fails the step.
    payload.bank_account_id = 1;
    // The single id 1 is still set but does not appear in the result, whose sources are 3 and
    // none.
    payload.bank_accounts = {company_account(3), typed("bank")};
    auto listed = MUST(resolve_payload_bank_accounts(*connection, payload, 1));
    EXPECT_EQ(listed.source_ids, (std::vector<std::optional<std::int64_t>>{3, std::nullopt}));
    payload.bank_accounts.clear();
    auto single = MUST(resolve_payload_bank_accounts(*connection, payload, 1));
    EXPECT_EQ(single.source_ids, (std::vector<std::optional<std::int64_t>>{1}));
    EXPECT_EQ(single.snapshots[0].account_name, "Główne");
    // Entries 1 and 2 are both wrong; the error is that of entry 1, the bad kind, not that of the
    // foreign account after it.
    payload.bank_accounts = {typed("bank"), typed("Other"), company_account(4)};
    auto failed = resolve_payload_bank_accounts(*connection, payload, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Nieznany rodzaj pozycji 'Other'. Dozwolone: bank, other");
    payload.bank_accounts.clear();
    payload.bank_account_id.reset();
    // With neither a list nor a single id the step succeeds with no accounts.
    EXPECT_TRUE(MUST(resolve_payload_bank_accounts(*connection, payload, 1)).snapshots.empty());
}

TEST_F(BankAccounts, StoredInOrderAndReadBack) {
    EXPECT_TRUE(stored().empty());
    auto connection = MUST(pool->acquire());
    CreateInvoicePayload payload;
    payload.bank_accounts = {typed(std::nullopt), company_account(1, "Opis"), company_account(2)};
    payload.bank_accounts[0].account_number = "1";
    store(MUST(resolve_payload_bank_accounts(*connection, payload, 1)));

    auto back = stored();
    ASSERT_EQ(back.size(), 3u);
    // The empty name is stored as NULL, as the count below confirms, and read back as "".
    EXPECT_EQ(back[0], (BankAccountSnapshot{"bank", "", "1", {}, {}, {}, {}, {}, {}}));
    EXPECT_EQ(back[1].opis_rachunku, "Opis");
    EXPECT_EQ(back[2].iban, "DE89370400440532013000");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM invoice_bank_accounts WHERE display_order = 0 AND "
                                   "account_name IS NULL AND bank_account_id IS NULL"),
              1);
    // group_concat skips NULL, so the typed row at position 0 drops out and the two company
    // accounts remain in display order.
    EXPECT_EQ(scalar<std::string>("SELECT group_concat(bank_account_id) FROM (SELECT bank_account_id FROM "
                                  "invoice_bank_accounts ORDER BY display_order)"),
              "1,2");

    // A second write at a used position fails with its position; the caller rolls back.
    auto again = insert_invoice_bank_accounts(*connection, invoice_id, {BankAccountSnapshot{}}, {});
    // The list starts at position 0 again, which the first stored row already holds.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              fmt::format("Nie udało się zapisać rachunku bankowego faktury id={} (display_order=0): baza danych "
                          "odrzuciła zapis, bo jest sprzeczny z zapisanymi danymi; szczegóły są w logu programu",
                          invoice_id));
}

TEST_F(BankAccounts, EditKeepsTheCopyOfAnAccountLeftInPlace) {
    auto connection = MUST(pool->acquire());
    CreateInvoicePayload payload;
    payload.bank_accounts = {company_account(1)};
    store(MUST(resolve_payload_bank_accounts(*connection, payload, 1)));
    // Changing the account after storing makes the two sources distinguishable: "Główne" can only
    // come from the stored copy, "Nowa nazwa" only from the account itself.
    sql("UPDATE bank_accounts SET account_name = 'Nowa nazwa', swift = 'NEWSWIFT' WHERE id = 1");

    // Same account at the same place: the stored copy, with a given description over it.
    payload.bank_accounts = {company_account(1, "Za fakturę")};
    auto kept = MUST(resolve_updated_bank_accounts(*connection, invoice_id, payload, 1));
    EXPECT_EQ(kept.snapshots[0].account_name, "Główne");
    EXPECT_EQ(kept.snapshots[0].swift, "WBKPPLPP");
    EXPECT_EQ(kept.snapshots[0].opis_rachunku, "Za fakturę");

    // Moved to position 1: copied anew.
    payload.bank_accounts = {typed("bank"), company_account(1)};
    // Stored rows are matched by position and account together. Only position 0 is stored, so
    // account 1 at position 1 finds no copy.
    auto moved = MUST(resolve_updated_bank_accounts(*connection, invoice_id, payload, 1));
    EXPECT_EQ(moved.snapshots[1].account_name, "Nowa nazwa");
    EXPECT_EQ(moved.source_ids, (std::vector<std::optional<std::int64_t>>{std::nullopt, 1}));

    // The single id: kept when stored row 0 came from it, else loaded.
    payload.bank_accounts.clear();
    payload.bank_account_id = 1;
    EXPECT_EQ(MUST(resolve_updated_bank_accounts(*connection, invoice_id, payload, 1)).snapshots[0].account_name,
              "Główne");
    // Stored row 0 came from account 1, so id 2 does not match it and the account is loaded.
    payload.bank_account_id = 2;
    EXPECT_EQ(MUST(resolve_updated_bank_accounts(*connection, invoice_id, payload, 1)).snapshots[0].account_name,
              "Stare");

    payload.bank_accounts.assign(101, company_account(1));
    auto too_many = resolve_updated_bank_accounts(*connection, invoice_id, payload, 1);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().text(), "Faktura może mieć maksymalnie 100 rachunków bankowych (limit FA(3))");
}

TEST_F(BankAccounts, ContractorOfTheCompanyOrShared) {
    sql("INSERT INTO contractors (id, name, nip, company_id, city) VALUES (1, 'Własny', '1234563218', 1, 'Gdańsk'), "
        "(2, 'Wspólny', '', NULL, ''), (3, 'Obcy', '', 2, '')");
    auto connection = MUST(pool->acquire());
    auto own = MUST(load_contractor_for_invoice(*connection, 1, 1));
    EXPECT_EQ(own.name, "Własny");
    EXPECT_EQ(own.nip, "1234563218");
    EXPECT_EQ(own.city, "Gdańsk");
    auto shared = MUST(load_contractor_for_invoice(*connection, 2, 1));
    EXPECT_EQ(shared.name, "Wspólny");
    // The insert names no country, so PL is a default.
    EXPECT_EQ(shared.country_code, "PL");

    // Contractor 3 belongs to company 2; like a foreign account, it is reported as missing and
    // logged as a warning.
    test_support::LogCapture logs;
    auto other = load_contractor_for_invoice(*connection, 3, 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "Kontrahent o ID 3 nie istnieje (company_id=1)");
    EXPECT_TRUE(logs.contains(Level::Warn, bank_accounts_target, "Kontrahent o ID 3 nie istnieje (company_id=1)"));
}

} // namespace
